// A turn's prompt read through the model-state cache (state_cache.h): the
// longest prefix of the prompt found in the cache is restored instead of
// read, only the rest is read, and the state after the first `keep` tokens
// (what the next turn of the same conversation will share) is stored for
// later turns. Storing copies the state as the read passes `keep`, then
// writes it on a thread of its own while the answer is generated.
//
// A restored state is the one a read of the same tokens in the same context
// made, so the answer is the one the whole read would give; an entry is
// restored only up to what the prompt shares with it, and only where the
// model can drop the rest (a model with a sliding attention window or a
// recurrent state needs an entry that the prompt extends whole).
// Thread-safety: belongs to the stream's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <thread>

#include "llama.h"
#include "platform/language_model/llama/state_cache.h"

namespace platform::lm::llama {

class TokenStream;

// Fewer shared tokens than this are read rather than restored: a file's
// opening costs more than reading them.
inline constexpr size_t kMinimumRestoredTokens = 32;

class PromptCache {
 public:
  PromptCache(std::shared_ptr<const StateCache> cache, int64_t keep);
  // Waits for the state being stored.
  ~PromptCache();
  PromptCache(const PromptCache&) = delete;
  PromptCache& operator=(const PromptCache&) = delete;

  // Reads `tokens` into `stream`, which has read nothing yet. Throws as
  // TokenStream::read does.
  void read(TokenStream& stream, std::span<const llama_token> tokens, std::stop_token stop);

  // How many tokens were restored rather than read.
  size_t restored() const { return restored_; }
  // Waits until the state being stored is in the cache.
  void finishStoring();

 private:
  void storeInBackground(const StateKey& key, std::vector<int32_t> tokens, std::vector<uint8_t> state,
                         std::optional<std::string> supersedes);

  std::shared_ptr<const StateCache> cache_;
  int64_t keep_;
  size_t restored_ = 0;
  std::jthread storing_;
};

}  // namespace platform::lm::llama
