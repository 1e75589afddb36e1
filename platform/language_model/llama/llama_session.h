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
#include "platform/language_model/llama/state_cache.h"
#include "platform/language_model/llama/token_stream.h"

namespace platform::lm::llama {

class LlamaSession final : public LanguageModelSession {
 public:
  // With a `cache`, the turn's prompt is read through it (see prompt_cache.h).
  LlamaSession(std::shared_ptr<const LoadedModel> model, Tools tools, Instructions instructions,
               std::shared_ptr<const StateCache> cache = nullptr);

  void streamResponse(const Prompt& prompt, const GenerationOptions& options, std::stop_token stop,
                      const std::function<void(const std::string& snapshot)>& onSnapshot) override;
  GeneratedContent respond(const Prompt& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                           const GenerationOptions& options, std::stop_token stop) override;

 private:
  TokenStream& stream();
  // Before the first read, of a conversation offering `tools`: the prompt
  // goes through the cache, which keeps the state at what the next turn of
  // this conversation will share.
  void readFirstThroughCache(TokenStream& tokens, const Tools& tools) const;
  // How many tokens of this turn's conversation the next turn of it shares
  // whatever the template: the next turn's instructions extend these (the
  // bridge folds the history into them) and its prompt is another, so the
  // tokens that two such conversations share are the ones to keep.
  int64_t sharedWithNextTurn(const Tools& tools) const;

  std::shared_ptr<const LoadedModel> model_;
  Tools tools_;
  std::string instructions_;
  std::shared_ptr<const StateCache> cache_;
  Conversation conversation_;
  std::unique_ptr<TokenStream> stream_;  // made when the first answer starts
};

}  // namespace platform::lm::llama
