#include "platform/language_model/llama/prompt_cache.h"

#include <algorithm>

#include "platform/language_model/llama/token_stream.h"

namespace platform::lm::llama {

PromptCache::PromptCache(std::shared_ptr<const StateCache> cache, int64_t keep)
    : cache_(std::move(cache)), keep_(keep) {}

PromptCache::~PromptCache() = default;  // the writer thread joins

void PromptCache::finishStoring() {
  if (storing_.joinable()) storing_.join();
}

void PromptCache::read(TokenStream& stream, std::span<const llama_token> tokens, std::stop_token stop) {
  const std::optional<StateKey> key = stream.stateKey();
  if (!key || tokens.empty()) {
    stream.read(tokens, stop);
    return;
  }
  const bool partial = stream.canRestorePart();
  // One token is always read, so that the next one can be chosen.
  const size_t most = tokens.size() - 1;
  const auto usable = [&](size_t entryTokens, size_t shared) -> size_t {
    const size_t use = std::min(shared, most);
    if (use < kMinimumRestoredTokens) return 0;
    if (use < entryTokens && !partial) return 0;
    return use;
  };
  std::optional<StateCache::Entry> found = cache_->find(*key, tokens, usable);
  if (found) {
    if (stream.restoreState(found->state, static_cast<int64_t>(found->tokens.size()),
                            static_cast<int64_t>(found->shared))) {
      restored_ = found->shared;
    } else {
      cache_->remove(found->name);
    }
    found->state = {};
  }

  const size_t keep = static_cast<size_t>(std::clamp<int64_t>(keep_, 0, static_cast<int64_t>(tokens.size())));
  if (keep <= restored_ || keep < kMinimumRestoredTokens) {
    stream.read(tokens.subspan(restored_), stop);
    return;
  }
  stream.read(tokens.subspan(restored_, keep - restored_), stop);
  if (std::optional<std::vector<uint8_t>> state = stream.saveState(cache_->limitBytes())) {
    // An entry the new one extends is of no more use where any prefix can be restored.
    std::optional<std::string> supersedes;
    if (found && partial && found->tokens.size() <= keep &&
        std::equal(found->tokens.begin(), found->tokens.end(), tokens.begin())) {
      supersedes = found->name;
    }
    storeInBackground(*key, std::vector<int32_t>(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(keep)),
                      std::move(*state), std::move(supersedes));
  }
  stream.read(tokens.subspan(keep), stop);
}

void PromptCache::storeInBackground(const StateKey& key, std::vector<int32_t> tokens, std::vector<uint8_t> state,
                                    std::optional<std::string> supersedes) {
  auto store = [cache = cache_, key, tokens = std::move(tokens), state = std::move(state),
                supersedes = std::move(supersedes)] {
    if (cache->store(key, tokens, state) && supersedes && *supersedes != stateFileName(key, tokens)) {
      cache->remove(*supersedes);
    }
  };
  try {
    storing_ = std::jthread(std::move(store));
  } catch (const std::system_error&) {
    // No thread to be had: the state is not kept, as the turn never waits for the cache.
  }
}

}  // namespace platform::lm::llama
