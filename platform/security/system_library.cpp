#include "platform/security/system_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>

#include "platform/security/hardened_runtime.h"
#include "platform/security/unique_fd.h"

namespace platform::security {

namespace {

// Where the system keeps its libraries, searched in this order: the folders
// of this machine's architecture first, as the dynamic loader does.
#if defined(__x86_64__)
#define QUOR_MULTIARCH "x86_64-linux-gnu"
#elif defined(__aarch64__)
#define QUOR_MULTIARCH "aarch64-linux-gnu"
#endif
constexpr const char* kSystemFolders[] = {
#ifdef QUOR_MULTIARCH
    "/usr/lib/" QUOR_MULTIARCH, "/lib/" QUOR_MULTIARCH,
#endif
    "/usr/lib64", "/lib64", "/usr/lib", "/lib",
};

// The canonical path of `soname` in the first system folder that holds it as
// system code.
std::optional<std::string> systemPath(const std::string& soname) {
  for (const char* folder : kSystemFolders) {
    char resolved[PATH_MAX];
    const std::string candidate = std::string(folder) + "/" + soname;
    if (realpath(candidate.c_str(), resolved) != nullptr && isSystemCode(resolved)) return std::string(resolved);
  }
  return std::nullopt;
}

// A read-only view of a whole file.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0 || status.st_size <= 0) return;
    void* data = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return;
    data_ = static_cast<const uint8_t*>(data);
    size_ = static_cast<size_t>(status.st_size);
  }
  ~MappedFile() {
    if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The object of type T at `offset`, or nullptr when it does not fit.
  template <typename T>
  const T* at(uint64_t offset, uint64_t count = 1) const {
    if (data_ == nullptr || offset > size_ || count > (size_ - offset) / sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(data_ + offset);
  }
  // The NUL-terminated string at `offset`, or nothing when it runs off the end.
  std::optional<std::string> string(uint64_t offset) const {
    if (data_ == nullptr || offset >= size_) return std::nullopt;
    const void* end = memchr(data_ + offset, '\0', size_ - offset);
    if (end == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data_ + offset));
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

void* load(const std::string& soname, std::set<std::string>& seen, int depth) {
  // A soname, not a path (nor the empty name, which dlopen takes for the program).
  if (soname.empty() || soname.find('/') != std::string::npos) return nullptr;
  // Already in the process (the C library, say): reused as it is, whatever
  // folder it came from when the program started.
  if (void* loaded = dlopen(soname.c_str(), RTLD_NOW | RTLD_NOLOAD)) return loaded;
  if (depth > 16 || !seen.insert(soname).second) return nullptr;
  std::optional<std::string> path = systemPath(soname);
  if (!path) return nullptr;
  std::optional<std::vector<std::string>> needed = neededLibraries(*path);
  if (!needed) return nullptr;
  // Dependencies first: once each is loaded, the loader matches the library's
  // own needs to them by soname and searches no folder for them.
  for (const std::string& dependency : *needed) {
    if (load(dependency, seen, depth + 1) == nullptr) return nullptr;
  }
  return dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

std::optional<std::vector<std::string>> neededLibraries(const std::string& path) {
  using Header = ElfW(Ehdr);
  using Segment = ElfW(Phdr);
  using Entry = ElfW(Dyn);
  MappedFile file(path);
  const Header* header = file.at<Header>(0);
  if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) || header->e_type != ET_DYN ||
      header->e_phentsize != sizeof(Segment)) {
    return std::nullopt;
  }
  const Segment* segments = file.at<Segment>(header->e_phoff, header->e_phnum);
  if (segments == nullptr) return std::nullopt;
  const Segment* dynamic = nullptr;
  for (int i = 0; i < header->e_phnum; ++i) {
    if (segments[i].p_type == PT_DYNAMIC) dynamic = &segments[i];
  }
  if (dynamic == nullptr) return std::vector<std::string>{};
  const uint64_t entryCount = dynamic->p_filesz / sizeof(Entry);
  const Entry* entries = file.at<Entry>(dynamic->p_offset, entryCount);
  if (entries == nullptr) return std::nullopt;

  // The string table is named by its address once loaded; the loadable
  // segment that holds that address tells where it lies in the file.
  std::optional<uint64_t> strings;
  std::vector<uint64_t> names;
  for (uint64_t i = 0; i < entryCount && entries[i].d_tag != DT_NULL; ++i) {
    if (entries[i].d_tag == DT_NEEDED) names.push_back(entries[i].d_un.d_val);
    if (entries[i].d_tag != DT_STRTAB) continue;
    const uint64_t address = entries[i].d_un.d_ptr;
    for (int k = 0; k < header->e_phnum; ++k) {
      const Segment& segment = segments[k];
      if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz) {
        strings = address - segment.p_vaddr + segment.p_offset;
      }
    }
  }
  if (!strings) return names.empty() ? std::optional<std::vector<std::string>>(std::vector<std::string>{}) : std::nullopt;
  std::vector<std::string> sonames;
  for (uint64_t name : names) {
    if (name > UINT64_MAX - *strings) return std::nullopt;
    std::optional<std::string> soname = file.string(*strings + name);
    if (!soname) return std::nullopt;
    sonames.push_back(std::move(*soname));
  }
  return sonames;
}

void* openSystemLibrary(const std::string& soname) {
  std::set<std::string> seen;
  return load(soname, seen, 0);
}

}  // namespace platform::security
