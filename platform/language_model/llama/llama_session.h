// A session of the llama.cpp platform: the turn's conversation (the system
// message of instructions and tools, then the prompt) read into one context,
// and the model's answer generated after it.
// Thread-safety: belongs to its turn's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/chat_prompt.h"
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
  // The system message (instructions and tools), when there is one.
  std::vector<ChatMessage> systemMessages() const;
  // Reads the prompt as the user's message, after the system message on the
  // first call, up to where the answer begins. Throws a PlatformError.
  void readUserTurn(const std::string& prompt, std::stop_token stop);
  TokenStream& stream();

  std::shared_ptr<const LoadedModel> model_;
  Tools tools_;
  std::string instructions_;
  std::unique_ptr<TokenStream> stream_;  // made when the first answer starts
};

// The conversation of one answer as the template renders it, ready for the
// tokenizer. Throws OtherError when the template cannot render it.
std::vector<ChatSegment> renderConversation(const LoadedModel& model, const std::vector<ChatMessage>& messages,
                                            bool openAssistantTurn);

// Throws GenerationError (exceededContextWindowSize) when `conversation`
// surely needs more than `room` tokens, before it is tokenized.
void refuseWhatCannotFit(const LoadedModel& model, const std::vector<ChatSegment>& conversation, int64_t room,
                         int64_t contextTokens);

}  // namespace platform::lm::llama
