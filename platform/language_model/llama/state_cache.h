// The model-state cache on disk: one folder (mode 0700) of state files (mode
// 0600, see state_file.h), shared by every bridge process of the user. A
// turn asks it for the file sharing the longest prefix with its prompt and
// restores that instead of reading the prefix again; after reading, it stores
// the state at the point the next turn of the conversation will share.
//
// Nothing here can fail a turn or change an answer: a file is used only when
// its key (the model and context) matches and both its digests hold; a file
// that is not sound is removed; a folder that is missing is made, and one
// that cannot be made, read or written (read-only, full, another owner's)
// simply leaves the cache empty. Writes go to a temporary file that is then
// renamed, so two processes storing the same entry leave one whole file.
// The folder is kept under a total size: after each store the least recently
// used files (by modification time, which a use renews) go first, and a
// state larger than the whole limit is not kept.
// Thread-safety: every member may be called from any thread at once; the
// file system arbitrates between processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/language_model/llama/state_file.h"

namespace platform::lm::llama {

inline constexpr uint64_t kDefaultStateCacheBytes = uint64_t{2} << 30;

// The identity of an open model file, cheap enough for every process start:
// the file's device, inode, size and modification time, and a digest of its
// first 8 MiB (the GGUF header and metadata of almost any model, and the whole
// of a small one) and of 64 blocks of 4 KiB spread over the rest. std::nullopt
// when the file cannot be read.
std::optional<StateKey> modelFileIdentity(int fd);

class StateCache {
 public:
  explicit StateCache(std::filesystem::path folder, uint64_t limitBytes = kDefaultStateCacheBytes);

  const std::filesystem::path& folder() const { return folder_; }
  uint64_t limitBytes() const { return limitBytes_; }

  struct Entry {
    std::string name;  // the file's name in the folder
    std::vector<int32_t> tokens;
    std::vector<uint8_t> state;
    size_t shared = 0;  // tokens shared with the prompt that found it
  };
  // How many of an entry's `entryTokens` tokens can be used when it shares
  // `shared` with the prompt: 0 when it cannot be used at all.
  using Usable = std::function<size_t(size_t entryTokens, size_t shared)>;
  // The entry of `key` of which the most tokens can be used for `tokens`,
  // its state read and checked, its use recorded; std::nullopt when none.
  // `shared` is the usable count.
  std::optional<Entry> find(const StateKey& key, std::span<const int32_t> tokens, const Usable& usable) const;

  // Keeps `state`, the state after `tokens`; false when it was not kept.
  bool store(const StateKey& key, std::span<const int32_t> tokens, std::span<const uint8_t> state) const;
  // Removes one entry (a file its user found it could not restore, or one
  // made useless by a longer one).
  void remove(const std::string& name) const;

  struct Usage {
    uint64_t bytes = 0;
    size_t entries = 0;
  };
  Usage usage() const;
  // Removes every entry; false when some could not be removed.
  bool clear() const;

 private:
  std::filesystem::path folder_;
  uint64_t limitBytes_;
};

}  // namespace platform::lm::llama
