// The model-state cache's folder on its own: finding the entry of which the
// most can be used, the size limit with the least recently used entry going
// first, and abandoned temporary files.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <vector>

#include "platform/language_model/llama/state_cache.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::lm::llama::StateCache;
using platform::lm::llama::StateKey;
using platform::lm::llama::stateFileName;

const StateKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr size_t kStateBytes = 1000;
// An entry of n tokens and kStateBytes bytes of state takes this much.
constexpr uint64_t entryBytes(size_t tokens) { return 80 + 4 * tokens + kStateBytes; }

std::vector<int32_t> tokens(std::initializer_list<int32_t> values) { return values; }
std::vector<uint8_t> state(uint8_t fill) { return std::vector<uint8_t>(kStateBytes, fill); }

// The state `cache` hands over for `entry`; std::nullopt when it refuses it.
std::optional<std::vector<uint8_t>> restored(const StateCache& cache, const StateCache::Entry& entry) {
  std::vector<uint8_t> copy;
  const bool sound = cache.restore(entry, [&](std::span<const uint8_t> state) {
    copy.assign(state.begin(), state.end());
    return true;
  });
  if (!sound) return std::nullopt;
  return copy;
}

class StateCacheFolder : public ::testing::Test {
 public:
  fs::path folder() const { return root_ / "quor" / "states"; }
  fs::path file(const std::vector<int32_t>& entry) const { return folder() / stateFileName(kKey, entry); }
  // Makes `path` look last used `seconds` ago.
  static void age(const fs::path& path, int seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  }

  const test_support::ScratchFolder scratch_{"quor-states"};
  const fs::path root_ = scratch_.path();
};

TEST_F(StateCacheFolder, FindsTheEntryOfWhichTheMostCanBeUsed) {
  const StateCache cache(folder());
  const auto everything = [](size_t, size_t shared) { return shared; };
  EXPECT_FALSE(cache.find(kKey, tokens({1, 2, 3}), everything)) << "no folder yet";
  ASSERT_TRUE(cache.store(kKey, tokens({1, 2}), state(12)));
  ASSERT_TRUE(cache.store(kKey, tokens({1, 2, 3, 4}), state(34)));
  ASSERT_TRUE(cache.store(kKey, tokens({1, 2, 3, 9, 9, 9}), state(39)));
  StateKey otherKey = kKey;
  otherKey[0] ^= 1;
  ASSERT_TRUE(cache.store(otherKey, tokens({1, 2, 3, 4, 5}), state(45)));

  struct Row {
    std::vector<int32_t> prompt;
    std::optional<uint8_t> stateFill;  // which entry, by its state
    size_t shared;
  };
  const std::vector<Row> rows = {
      {{1, 2, 3, 4, 5}, 34, 4},  // the longest shared prefix, not the other key's longer one
      {{1, 2, 3, 9}, 39, 4},     // an entry longer than the prompt, shared in part
      {{1, 2, 7}, 12, 2},        // equal shares: the smaller file, here the shorter entry
      {{5, 1, 2}, std::nullopt, 0},
  };
  for (const Row& row : rows) {
    const auto found = cache.find(kKey, row.prompt, everything);
    ASSERT_EQ(found.has_value(), row.stateFill.has_value());
    if (!found) continue;
    EXPECT_EQ(restored(cache, *found), state(*row.stateFill));
    EXPECT_EQ(found->shared, row.shared);
  }
  // The caller decides what it can use: here only whole entries.
  const auto whole = [](size_t entry, size_t shared) { return shared == entry ? shared : 0; };
  const auto found = cache.find(kKey, tokens({1, 2, 3, 9}), whole);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(restored(cache, *found), state(12));
}

TEST_F(StateCacheFolder, KeepsWithinItsLimitDroppingTheLeastRecentlyUsed) {
  const StateCache cache(folder(), 2 * entryBytes(2) + entryBytes(2) / 2);
  ASSERT_TRUE(cache.store(kKey, tokens({1, 1}), state(1)));
  ASSERT_TRUE(cache.store(kKey, tokens({2, 2}), state(2)));
  age(file(tokens({1, 1})), 200);
  age(file(tokens({2, 2})), 100);
  // Using the older one makes the other the least recently used.
  ASSERT_TRUE(cache.find(kKey, tokens({1, 1, 5}), [](size_t, size_t shared) { return shared; }));
  ASSERT_TRUE(cache.store(kKey, tokens({3, 3}), state(3)));
  EXPECT_TRUE(fs::exists(file(tokens({1, 1}))));
  EXPECT_FALSE(fs::exists(file(tokens({2, 2}))));
  EXPECT_TRUE(fs::exists(file(tokens({3, 3}))));
  EXPECT_EQ(cache.usage().bytes, 2 * entryBytes(2));
  EXPECT_EQ(cache.usage().entries, 2u);

  // A state larger than the whole limit is not kept, and takes nothing with it.
  EXPECT_FALSE(cache.store(kKey, tokens({4}), std::vector<uint8_t>(3 * kStateBytes, 4)));
  EXPECT_EQ(cache.usage().entries, 2u);
}

TEST_F(StateCacheFolder, ItsFilesAreTheUsersAloneAndAbandonedTemporaryFilesGo) {
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::all);
  std::ofstream(folder() / ".tmp-1-abandoned") << "x";
  age(folder() / ".tmp-1-abandoned", 7200);
  std::ofstream(folder() / ".tmp-2-writing") << "x";
  const StateCache cache(folder());
  ASSERT_TRUE(cache.store(kKey, tokens({1}), state(1)));
  EXPECT_FALSE(fs::exists(folder() / ".tmp-1-abandoned"));
  EXPECT_TRUE(fs::exists(folder() / ".tmp-2-writing")) << "another process may still be writing it";
  struct stat status {};
  ASSERT_EQ(::stat(folder().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u) << "a folder open to others is closed";
  ASSERT_EQ(::stat(file(tokens({1})).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A symbolic link in the folder's place is not followed.
  fs::remove_all(folder());
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", folder());
  EXPECT_FALSE(cache.store(kKey, tokens({1}), state(1)));
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(StateCacheFolder, RemovesOnlyTheFileItJudged) {
  const StateCache cache(folder());
  const auto everything = [](size_t, size_t shared) { return shared; };
  ASSERT_TRUE(cache.store(kKey, tokens({1, 2}), state(1)));
  const auto judged = cache.find(kKey, tokens({1, 2, 3}), everything);
  ASSERT_TRUE(judged.has_value());
  // Another process renames a fresh entry into place under the same name.
  ASSERT_TRUE(cache.store(kKey, tokens({1, 2}), state(2)));
  cache.remove(judged->name, judged->identity);
  const auto fresh = cache.find(kKey, tokens({1, 2, 3}), everything);
  ASSERT_TRUE(fresh.has_value()) << "the fresh entry stays";
  EXPECT_EQ(restored(cache, *fresh), state(2));
  EXPECT_EQ(cache.usage().entries, 1u);
  EXPECT_EQ(cache.usage().bytes, entryBytes(2)) << "and nothing was left aside";

  cache.remove(fresh->name, fresh->identity);
  EXPECT_FALSE(fs::exists(file(tokens({1, 2}))));
}

TEST_F(StateCacheFolder, AStateChangedAfterItWasFoundIsRefusedAndRemoved) {
  const StateCache cache(folder());
  ASSERT_TRUE(cache.store(kKey, tokens({1, 2}), state(1)));
  const auto found = cache.find(kKey, tokens({1, 2, 3}), [](size_t, size_t shared) { return shared; });
  ASSERT_TRUE(found.has_value());
  {
    std::fstream bytes(file(tokens({1, 2})), std::ios::binary | std::ios::in | std::ios::out);
    bytes.seekp(-3, std::ios::end);
    bytes.put('\x7f');
  }
  bool handed = false;
  EXPECT_FALSE(cache.restore(*found, [&](std::span<const uint8_t> given) {
    handed = given.size() == kStateBytes;
    return true;
  }));
  EXPECT_TRUE(handed) << "the state is handed over while its digest is checked";
  EXPECT_FALSE(fs::exists(file(tokens({1, 2}))));
}

TEST_F(StateCacheFolder, AWriterThatDiesLeavesNoFileBehind) {
  const StateCache cache(folder());
  ASSERT_TRUE(cache.store(kKey, tokens({1}), state(1)));  // the folder exists
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The file size limit kills the writer part-way through its file.
    const rlimit limit{4096, 4096}, noCore{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::setrlimit(RLIMIT_CORE, &noCore);
    cache.store(kKey, tokens({2}), std::vector<uint8_t>(1 << 20, 2));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer did not die while writing";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{file(tokens({1})).filename()});
}

}  // namespace
