// The hardened runtime of a signed guest process, as Linux can check it from
// /proc/PID: it holds its end of the socket it is known by, no debugger
// traces it, and it maps no executable code but its own verified program,
// files signed with the same certificate and the system's libraries. The
// validity check of a guest's running code asks this after its signature.
// Thread-safety: free functions; the system library folders are read once
// per process (thread-safe static initialisation).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "platform/security/security.h"

namespace platform::security {

struct GuestRuntime {
  pid_t pid = 0;
  uint64_t socketInode = 0;  // the guest's own end of the socket it was met on
  dev_t executableDevice = 0;
  ino_t executableInode = 0;
  std::span<const uint8_t> leafCertificate;  // DER of the leaf that signed the executable
};

// 0 when the guest holds the socket, is not traced and maps only trusted
// code; errSecCSGuestInvalid otherwise (or when /proc cannot tell). The
// caller confirms afterwards that the same process is still running.
OSStatus checkHardenedRuntime(const GuestRuntime& guest);

// Whether `path` (canonical, as the kernel names a mapping) is system code:
// inside one of the dynamic loader's own library folders, owned by root and
// writable by nobody else, every folder above it owned by root and not
// writable by others.
bool isSystemCode(const std::string& path);

}  // namespace platform::security
