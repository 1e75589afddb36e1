#include "platform/language_model/llama/prompt_cache.h"

#include <algorithm>

namespace platform::lm::llama {

PromptCache::PromptCache(std::shared_ptr<const StateCache> cache) : cache_(std::move(cache)) {}

size_t PromptCache::restore(TokenStream& stream, std::span<const llama_token> tokens) {
  const std::optional<StateKey>& key = stream.stateKey();
  if (!key || tokens.empty() || stream.position() != 0) return 0;
  const bool partial = stream.canRestorePart();
  const size_t most = tokens.size() - 1;
  const auto usable = [&](size_t entryTokens, size_t shared) -> size_t {
    const size_t use = std::min(shared, most);
    if (use < kMinimumRestoredTokens) return 0;
    if (use < entryTokens && !partial) return 0;
    return use;
  };
  found_ = cache_->find(*key, tokens, usable);
  if (!found_) return 0;
  const auto entryTokens = static_cast<int64_t>(found_->tokens.size());
  const auto keep = static_cast<int64_t>(found_->shared);
  if (!cache_->restore(*found_, [&](std::span<const uint8_t> state) {
        return stream.restoreState(state, entryTokens, keep);
      })) {
    // Restored but not sound, or refused by llama.cpp: read instead.
    stream.rewind(0);
    cache_->remove(found_->name, found_->identity);
    found_.reset();
    return 0;
  }
  restored_ = found_->shared;
  return restored_;
}

void PromptCache::store(TokenStream& stream, std::span<const llama_token> tokens, size_t keep) {
  // A stream that read nothing has no context to ask for its key.
  if (keep < kMinimumRestoredTokens || keep > tokens.size() || static_cast<int64_t>(keep) > stream.position()) return;
  const std::optional<StateKey>& key = stream.stateKey();
  if (!key) return;
  const std::span<const llama_token> kept = tokens.first(keep);
  const bool sameAsFound = found_ && std::ranges::equal(found_->tokens, kept);
  if (sameAsFound) return;
  stream.rewind(static_cast<int64_t>(keep));
  const std::optional<std::vector<uint8_t>> state = stream.saveState(cache_->limitBytes());
  if (!state || !cache_->store(*key, kept, *state)) return;
  // An entry the new one extends is of no more use where any prefix can be restored.
  if (found_ && stream.canRestorePart() && found_->tokens.size() < keep &&
      std::equal(found_->tokens.begin(), found_->tokens.end(), kept.begin())) {
    cache_->remove(found_->name, found_->identity);
  }
}

}  // namespace platform::lm::llama
