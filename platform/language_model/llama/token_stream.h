// One llama.cpp context: the session's memory of the conversation (its KV
// cache, allocated once at the model's context size) and the position up to
// which the conversation has been read. Text goes in as tokens, decoded in
// batches no larger than the context's batch size; tokens come out one at a
// time from a sampler. Cancellation reaches llama.cpp through its abort
// callback, so a long batch stops part-way. Each decode runs with the thread
// count the model's ThreadTuner chooses. The context is taken from the model
// when first needed (to read, restore, save or key a state), so that what a
// turn does before it reads (rendering and tokenizing the conversation)
// overlaps the making of a context made while the model loaded.
// Thread-safety: belongs to one session's thread; the stop token it watches
// may be requested from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "llama.h"
#include "platform/language_model/llama/loaded_model.h"
#include "platform/language_model/llama/sampling.h"
#include "platform/language_model/llama/state_file.h"

namespace platform::lm::llama {

class TokenStream {
 public:
  // Every call that needs the context throws GenerationError
  // (assetsUnavailable) when it cannot be made.
  explicit TokenStream(std::shared_ptr<const LoadedModel> model);
  ~TokenStream();
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;

  const LoadedModel& model() const { return *model_; }
  // The context's size in tokens, known before the context is made.
  int64_t contextTokens() const { return contextTokens_; }
  // Tokens read so far, and the room left.
  int64_t position() const { return position_; }
  int64_t room() const { return contextTokens_ - position_; }

  // Reads `tokens` into the context. Throws CancellationError once `stop` is
  // requested, GenerationError (exceededContextWindowSize) when they do not
  // fit, GenerationError (decodingFailure) when llama.cpp fails.
  void read(std::span<const llama_token> tokens, std::stop_token stop);
  void read(const std::vector<llama_token>& tokens, std::stop_token stop) {
    read(std::span<const llama_token>(tokens), std::move(stop));
  }
  // Forgets everything read from `position` on, so the conversation can be
  // read again from there. REQUIRES: position <= position().
  void rewind(int64_t position);
  // The next token after what was read, chosen and accepted by `sampler`.
  // REQUIRES: at least one token was read.
  llama_token sample(TokenSampler& sampler);

  // The state primitives the prompt cache (prompt_cache.h) uses. The key of
  // this model in this context, which a saved state is restored only under;
  // std::nullopt when the model's file could not be identified.
  const std::optional<StateKey>& stateKey() const;
  // Whether a restored state may be cut short (not for a model with a
  // sliding attention window or a recurrent state).
  bool canRestorePart() const;
  // The state of what was read; std::nullopt when larger than `maximumBytes`.
  std::optional<std::vector<uint8_t>> saveState(uint64_t maximumBytes) const;
  // Puts back a state saved after `stateTokens` tokens, keeping the first
  // `keep` of them, in a context that has read nothing. False (and nothing
  // read) when llama.cpp refuses it. REQUIRES: position() == 0.
  bool restoreState(std::span<const uint8_t> state, int64_t stateTokens, int64_t keep);

 private:
  static bool abortRequested(void* stream);
  // The context, made (or the one made while loading taken) on first use.
  llama_context* context() const;
  // llama_decode with the thread count the model's tuner chooses, timed for it.
  int32_t decode(const llama_batch& batch);

  std::shared_ptr<const LoadedModel> model_;
  llama_context_params parameters_;
  mutable llama_context* context_ = nullptr;
  int64_t contextTokens_ = 0;
  mutable int64_t batchTokens_ = 0;
  int64_t position_ = 0;
  mutable int threads_ = 1;
  std::stop_token stop_;  // what the abort callback watches during read()
  mutable std::optional<StateKey> stateKey_;
};

}  // namespace platform::lm::llama
