// A session of the llama.cpp platform: the conversation (the instructions as
// the system message, then each prompt and answer) in the model's own chat
// format, read into one context, and the model's answers generated after it.
// Thread-safety: belongs to its turn's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/answer_turn.h"
#include "platform/language_model/llama/loaded_model.h"
#include "platform/language_model/llama/token_stream.h"

namespace platform::lm::llama {

class LlamaSession final : public LanguageModelSession {
 public:
  LlamaSession(std::shared_ptr<const LoadedModel> model, Tools tools, Instructions instructions);

  void streamResponse(const Prompt& prompt, const GenerationOptions& options, std::stop_token stop,
                      const std::function<void(const std::string& snapshot)>& onSnapshot) override;
  GeneratedContent respond(const Prompt& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                           const GenerationOptions& options, std::stop_token stop) override;

 private:
  TokenStream& stream();

  std::shared_ptr<const LoadedModel> model_;
  Tools tools_;
  Conversation conversation_;
  std::unique_ptr<TokenStream> stream_;  // made when the first answer starts
};

}  // namespace platform::lm::llama
