// The model's own chat format, through llama.cpp's chat layer: the GGUF
// file's Jinja template renders the conversation (system, user, assistant
// tool-call and tool messages, tool definitions) exactly as llama.cpp's own
// server renders it, with the texts someone wrote kept plain (plain_text.h),
// and says how the answer is written (answer_format.h), which an AnswerReader
// then reads (answer_reader.h). Thinking is turned off wherever the template
// can turn it off. What the template can do with tools is learnt once, when
// the format is made: where it shows none, they are described in the system
// message (tool_convention.h).
// Who decides what: the template decides the prompt's bytes and the answer's
// markup; our grammar writer decides the text of a call's JSON arguments
// (call_grammar.h); the parser decides where content, calls and reasoning
// begin and end.
// Used by the sessions and by the token counts; rendering builds no grammar.
// Thread-safety: a ChatFormat is immutable once made and may be shared.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llama.h"
#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/chat_message.h"

namespace platform::lm::llama {

// How the answer to one rendering is written (opaque: the chat layer's own).
class AnswerFormat;

// A conversation in the model's format, ready for the tokenizer.
struct RenderedChat {
  std::vector<ChatSegment> segments;
  std::shared_ptr<const AnswerFormat> answer;

  std::string text() const;
};

// What `quor-model status` says about the format.
struct ChatFormatDescription {
  std::string name;  // as a person names it: "Llama 3.x", "Qwen (ChatML)", ...
  bool callsTools = false;
  // The template shows no tools: they are described in the system message
  // in the <tool_call> convention instead (tool_convention.h).
  bool toolsDescribed = false;
  bool thinks = false;
};

class ChatFormat {
 public:
  // The template of `model`'s file (ChatML when it has none).
  static std::shared_ptr<const ChatFormat> forModel(const llama_model* model);
  // A template given as text with the texts of the vocabulary's beginning-
  // and end-of-text tokens; std::nullopt stands for a file without one.
  static std::shared_ptr<const ChatFormat> fromTemplate(const std::optional<std::string>& source,
                                                        const std::string& bosText, const std::string& eosText);
  ~ChatFormat();
  ChatFormat(const ChatFormat&) = delete;
  ChatFormat& operator=(const ChatFormat&) = delete;

  // The conversation in the template's format; with `openAssistantTurn` it
  // ends where the model's answer begins. The tools go to the template as its
  // tool definitions (or, where the template shows none, the system message
  // describes them: tool_convention.h). Throws OtherError when the template
  // cannot render it.
  RenderedChat render(const std::vector<ChatMessage>& messages, const Tools& tools, bool openAssistantTurn) const;

  ChatFormatDescription describe() const;

  // The time some templates write as today's date; tests fix it.
  void setClock(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }

  struct Templates;

 private:
  explicit ChatFormat(std::unique_ptr<Templates> templates);

  std::unique_ptr<Templates> templates_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

}  // namespace platform::lm::llama
