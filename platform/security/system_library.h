// Shared libraries opened at run time from the system's library folders only:
// the library and every library it needs, each found by its soname in those
// folders and checked as system code (root's, writable by nobody else), never
// through LD_LIBRARY_PATH, a run path or the loader's cache. Used to load the
// keyring stack on first use. Thread-safety: call from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::security {

// The handle of the library with that soname (e.g. "libsecret-1.so.0"),
// loaded with its dependencies; nullptr when it or a dependency is not found
// as system code. Libraries the process already has are reused, not loaded
// again. Never unloaded.
void* openSystemLibrary(const std::string& soname);

// The sonames a shared library file needs (its DT_NEEDED entries), in order;
// nothing when the file is not an ELF shared object of this machine's class.
std::optional<std::vector<std::string>> neededLibraries(const std::string& path);

}  // namespace platform::security
