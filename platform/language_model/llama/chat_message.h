// The conversation as the chat templates take it: messages of the four
// roles, an assistant's calls, and the rendered text in stretches of markup
// and plain text. Plain values, no llama.cpp.
// Thread-safety: values.
#pragma once

#include <string>
#include <vector>

namespace platform::lm::llama {

struct ChatToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // compact JSON text of an object

  bool operator==(const ChatToolCall&) const = default;
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::vector<ChatToolCall> toolCalls;  // an assistant's calls
  std::string toolName;                 // a tool message: whose result
  std::string toolCallId;               // a tool message: which call

  bool operator==(const ChatMessage&) const = default;
};

// A stretch of the rendered conversation. The template's own markup may hold
// the model's special tokens; a message's text never does, so that text
// written by a user or a tool cannot open a turn of another role.
struct ChatSegment {
  std::string text;
  bool isMarkup;
};

}  // namespace platform::lm::llama
