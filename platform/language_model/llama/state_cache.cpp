#include "platform/language_model/llama/state_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include <xxhash.h>

namespace platform::lm::llama {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kHeadDigestBytes = uint64_t{8} << 20;
constexpr int kSampledBlocks = 64;
constexpr size_t kSampledBlockBytes = 4096;
constexpr std::string_view kTemporaryPrefix = ".tmp-";
// A temporary file this old belongs to a process that died while writing.
constexpr time_t kAbandonedSeconds = 3600;

// A file descriptor closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool readAt(int fd, uint64_t offset, void* into, size_t size) {
  auto* bytes = static_cast<uint8_t*>(into);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(put));
  }
  return true;
}

// Makes `folder` and any missing folder above it, each mode 0700.
void makeFolders(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno != ENOENT) return;
  if (!folder.has_parent_path() || folder.parent_path() == folder) return;
  makeFolders(folder.parent_path());
  ::mkdir(folder.c_str(), 0700);
}

// The cache folder, opened; closed when it cannot be ours alone: not a
// folder (a symbolic link included), another user's, or open to others in a
// way that cannot be taken back.
Descriptor openFolder(const fs::path& folder, bool create) {
  if (create) makeFolders(folder);
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return Descriptor();
  if ((status.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return Descriptor();
  return fd;
}

struct Listed {
  std::string name;
  bool temporary;
  uint64_t bytes;
  timespec modified;
  FileIdentity identity;
};

FileIdentity identityOf(const struct stat& status) {
  return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

// The cache's files: entries and temporary files, regular files only.
std::vector<Listed> listFolder(int folder) {
  std::vector<Listed> files;
  const int copy = ::dup(folder);
  if (copy < 0) return files;
  DIR* directory = ::fdopendir(copy);
  if (directory == nullptr) {
    ::close(copy);
    return files;
  }
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    const bool temporary = name.starts_with(kTemporaryPrefix);
    if (!temporary && !name.ends_with(kStateFileSuffix)) continue;
    struct stat status {};
    if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
    files.push_back(
        {std::string(name), temporary, static_cast<uint64_t>(status.st_size), status.st_mtim, identityOf(status)});
  }
  ::closedir(directory);
  return files;
}

bool olderThan(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

std::string temporaryName();

// Removes `name` from `folder` if it still stands for the file judged. The
// file is first moved aside under a name of this process's own, so that no
// other process can put a file under `name` between the look and the removal;
// a file that turns out to be another (renamed into place meanwhile) goes
// back, unless a newer one has taken the name again.
void removeJudged(int folder, const std::string& name, const FileIdentity& judged) {
  const std::string aside = temporaryName();
  if (::renameat(folder, name.c_str(), folder, aside.c_str()) != 0) return;
  struct stat status {};
  if (::fstatat(folder, aside.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && identityOf(status) != judged &&
      ::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  ::unlinkat(folder, aside.c_str(), 0);
}

// Removes abandoned temporary files, then the least recently used entries
// until what is left fits in `limit`.
void keepWithin(int folder, uint64_t limit) {
  std::vector<Listed> files = listFolder(folder);
  const time_t now = ::time(nullptr);
  uint64_t total = 0;
  std::vector<Listed> entries;
  for (Listed& file : files) {
    if (file.temporary) {
      if (now - file.modified.tv_sec > kAbandonedSeconds) ::unlinkat(folder, file.name.c_str(), 0);
      continue;
    }
    total += file.bytes;
    entries.push_back(std::move(file));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Listed& a, const Listed& b) { return olderThan(a.modified, b.modified); });
  for (const Listed& entry : entries) {
    if (total <= limit) break;
    removeJudged(folder, entry.name, entry.identity);
    total -= entry.bytes;
  }
}

std::string temporaryName() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device device;
    return (uint64_t{device()} << 32) ^ device();
  }();
  return std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" + std::to_string(seed) + "-" +
         std::to_string(counter.fetch_add(1));
}

size_t sharedPrefix(std::span<const int32_t> a, std::span<const int32_t> b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())),
                                           b.begin())
                                 .first -
                             a.begin());
}

}  // namespace

std::optional<StateKey> modelFileIdentity(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  XXH3_state_t* digest = XXH3_createState();
  XXH3_128bits_reset(digest);
  const uint64_t fields[] = {static_cast<uint64_t>(status.st_dev),          static_cast<uint64_t>(status.st_ino),
                             static_cast<uint64_t>(status.st_size),         static_cast<uint64_t>(status.st_mtim.tv_sec),
                             static_cast<uint64_t>(status.st_mtim.tv_nsec)};
  XXH3_128bits_update(digest, fields, sizeof fields);
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  // Small enough to stay in the cache and spare a megabyte's first touch on
  // the way to a new turn's first token.
  std::vector<uint8_t> buffer(size_t{64} << 10);
  bool read = true;
  const uint64_t head = std::min(size, kHeadDigestBytes);
  for (uint64_t done = 0; done < head && read; done += buffer.size()) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(buffer.size(), head - done));
    read = readAt(fd, done, buffer.data(), piece);
    if (read) XXH3_128bits_update(digest, buffer.data(), piece);
  }
  if (read && size > head + kSampledBlockBytes) {
    const uint64_t span = size - head - kSampledBlockBytes;
    for (int block = 0; block < kSampledBlocks && read; ++block) {
      const uint64_t offset = head + span * static_cast<uint64_t>(block) / (kSampledBlocks - 1);
      read = readAt(fd, offset, buffer.data(), kSampledBlockBytes);
      if (read) XXH3_128bits_update(digest, buffer.data(), kSampledBlockBytes);
    }
  }
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(digest));
  XXH3_freeState(digest);
  if (!read) return std::nullopt;
  StateKey key;
  std::copy(std::begin(canonical.digest), std::end(canonical.digest), key.begin());
  return key;
}

StateCache::StateCache(fs::path folder, uint64_t limitBytes) : folder_(std::move(folder)), limitBytes_(limitBytes) {}

std::optional<StateCache::Entry> StateCache::find(const StateKey& key, std::span<const int32_t> tokens,
                                                  const Usable& usable) const {
  const Descriptor folder = openFolder(folder_, /*create=*/false);
  if (!folder) return std::nullopt;
  std::optional<Entry> best;
  Descriptor bestFile;
  const std::string prefix = stateFilePrefix(key);
  for (const Listed& file : listFolder(folder.get())) {
    if (file.temporary || !file.name.starts_with(prefix)) continue;
    Descriptor fd(::openat(folder.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const ReadAt read = [&](uint64_t offset, void* into, size_t size) { return readAt(fd.get(), offset, into, size); };
    std::optional<StateFileHead> head = readStateHead(read, static_cast<uint64_t>(status.st_size));
    if (!head) {
      removeJudged(folder.get(), file.name, identityOf(status));
      continue;
    }
    // Another key under the same name prefix: someone else's entry, left alone.
    if (head->header.key != key) continue;
    const size_t use = usable(head->tokens.size(), sharedPrefix(head->tokens, tokens));
    // The most usable tokens; of equal shares, the smaller file.
    if (use == 0 || (best && (use < best->shared || (use == best->shared &&
                                                     head->header.fileBytes() >= best->header.fileBytes())))) {
      continue;
    }
    best = Entry{file.name, identityOf(status), head->header, std::move(head->tokens), use, nullptr};
    bestFile = std::move(fd);
  }
  if (!best) return std::nullopt;
  // Its use makes it the most recently used; a file we may not touch is used all the same.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::futimens(bestFile.get(), times);
  best->descriptor = std::shared_ptr<const int>(new int(bestFile.release()), [](const int* fd) {
    ::close(*fd);
    delete fd;
  });
  return best;
}

bool StateCache::restore(const Entry& entry, const std::function<bool(std::span<const uint8_t> state)>& restore) const {
  const int fd = *entry.descriptor;
  const StateFileHeader& header = entry.header;
  const uint64_t begin = kStateFileHeaderBytes + header.tokenCount * 4;
  bool restored = false;
  bool sound = false;
  void* mapped = ::mmap(nullptr, header.fileBytes(), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (mapped != MAP_FAILED) {
    const std::span<const uint8_t> state(static_cast<const uint8_t*>(mapped) + begin, header.stateBytes);
    // Both read the same mapped pages: the digest costs no second read.
    try {
      std::jthread checking([&] { sound = stateDigestMatches(state, header); });
      restored = restore(state);
    } catch (const std::system_error&) {
      // No thread to be had: checked first, then restored.
      sound = stateDigestMatches(state, header);
      restored = sound && restore(state);
    }
    ::munmap(mapped, header.fileBytes());
  } else {
    const ReadAt read = [fd](uint64_t offset, void* into, size_t size) { return readAt(fd, offset, into, size); };
    const std::optional<std::vector<uint8_t>> state = readStateBytes(read, header);
    sound = state.has_value();
    restored = sound && restore(*state);
  }
  if (!sound) remove(entry.name, entry.identity);
  return restored && sound;
}

namespace {

// A new file in `folder` with no name yet (where the file system can make
// one): a process that dies while writing it leaves nothing behind.
Descriptor openUnnamed(int folder) {
#ifdef O_TMPFILE
  return Descriptor(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
#else
  (void)folder;
  return Descriptor();
#endif
}

}  // namespace

bool StateCache::store(const StateKey& key, std::span<const int32_t> tokens, std::span<const uint8_t> state) const {
  if (tokens.empty() || state.empty() || tokens.size() > kMaximumStateTokens || state.size() > kMaximumStateBytes ||
      kStateFileHeaderBytes + tokens.size_bytes() + state.size() > limitBytes_) {
    return false;
  }
  const Descriptor folder = openFolder(folder_, /*create=*/true);
  if (!folder) return false;
  const std::vector<uint8_t> head = writeStateHead(key, tokens, state);
  const std::string temporary = temporaryName();
  Descriptor file = openUnnamed(folder.get());
  const bool unnamed = static_cast<bool>(file);
  if (!unnamed) {
    file = Descriptor(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return false;
  }
  bool kept = writeAll(file.get(), head) && writeAll(file.get(), state);
  if (kept && unnamed) {
    // Named under a temporary name first: a name only links a file where none is.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    kept = ::linkat(AT_FDCWD, self.c_str(), folder.get(), temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!kept) {
      ::close(file.release());
      return false;
    }
  }
  kept = ::close(file.release()) == 0 && kept &&
         ::renameat(folder.get(), temporary.c_str(), folder.get(), stateFileName(key, tokens).c_str()) == 0;
  if (!kept) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return false;
  }
  keepWithin(folder.get(), limitBytes_);
  return true;
}

void StateCache::remove(const std::string& name, const FileIdentity& judged) const {
  const Descriptor folder = openFolder(folder_, /*create=*/false);
  if (folder) removeJudged(folder.get(), name, judged);
}

StateCache::Usage StateCache::usage() const {
  Usage usage;
  const Descriptor folder = openFolder(folder_, /*create=*/false);
  if (!folder) return usage;
  for (const Listed& file : listFolder(folder.get())) {
    usage.bytes += file.bytes;
    if (!file.temporary) ++usage.entries;
  }
  return usage;
}

bool StateCache::clear() const {
  const Descriptor folder = openFolder(folder_, /*create=*/false);
  if (!folder) {
    std::error_code error;
    return !fs::exists(folder_, error);
  }
  bool all = true;
  for (const Listed& file : listFolder(folder.get())) {
    if (::unlinkat(folder.get(), file.name.c_str(), 0) != 0 && errno != ENOENT) all = false;
  }
  return all;
}

}  // namespace platform::lm::llama
