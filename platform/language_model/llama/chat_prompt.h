// The conversation as the model reads it: messages (system, user, assistant,
// tool) rendered with the model's own chat template through llama.cpp's
// built-in templates. A model whose template llama.cpp does not recognise, or
// that has none, is spoken to in ChatML, the format most instruct models know.
// Used by the session for its turn and by the token counts.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::lm::llama {

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
};

// The name llama.cpp gives the template family, or std::nullopt when it does
// not recognise the template (the model is then spoken to in ChatML).
std::optional<std::string> chatTemplateFamily(const std::optional<std::string>& chatTemplate);

// A stretch of the rendered conversation. The template's own markup may hold
// the model's special tokens; a message's text never does, so that text
// written by a user or a tool cannot open a turn of another role.
struct ChatSegment {
  std::string text;
  bool isMarkup;
};

// The messages in the template's format, as markup and message texts in
// order; with `openAssistantTurn` it ends where the model's answer begins.
// Throws std::runtime_error when the template cannot render them.
std::vector<ChatSegment> renderChat(const std::optional<std::string>& chatTemplate,
                                    const std::vector<ChatMessage>& messages, bool openAssistantTurn);

// The same as one text.
std::string renderChatText(const std::optional<std::string>& chatTemplate, const std::vector<ChatMessage>& messages,
                           bool openAssistantTurn);

}  // namespace platform::lm::llama
