// Who a process is, in a form a recycled pid cannot fake: pid plus the start
// time the kernel recorded (field 22 of /proc/PID/stat), and how that identity
// travels as the 32-byte audit token. Used by peer identity and guest lookup.
// Thread-safety: free functions without shared state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/security/security.h"
#include "platform/security/unique_fd.h"

namespace platform::security {

struct ProcessIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  uint64_t startTime = 0;  // clock ticks after boot
  // The inode of the process's own end of the socket it was met on (0: none
  // known); the process must still hold that end to pass for the peer.
  uint64_t socketInode = 0;
};

// Token layout, little-endian: "QAT1" | pid i32 | uid u32 | gid u32 | start time u64 | socket inode u64.
AuditToken encodeAuditToken(const ProcessIdentity& identity);
// Nothing unless the token has exactly that layout with a positive pid.
std::optional<ProcessIdentity> decodeAuditToken(const AuditToken& token);

// The start time of the live process `pid`; nothing when there is none, or it
// has already exited (a zombie has no running code).
std::optional<uint64_t> liveProcessStartTime(pid_t pid);

// A pidfd for `pid`, empty when the process is gone or the kernel has none.
UniqueFd openPidfd(pid_t pid);
// The pid a pidfd refers to, or nothing once that process has been reaped.
std::optional<pid_t> pidfdPid(int pidfd);
// False once the process behind `pidfd` has exited (zombies included).
bool pidfdAlive(int pidfd);

}  // namespace platform::security
