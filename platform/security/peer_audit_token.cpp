// The audit token of the peer of a local stream socket, from the kernel.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "platform/security/process_identity.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers lack the name
#endif

namespace platform::security {

namespace {

std::optional<int> intOption(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0 || length != sizeof value) return std::nullopt;
  return value;
}

int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

int peerAuditToken(int fd, AuditToken* token) {
  if (token == nullptr) return fail(EINVAL);
  *token = AuditToken{};
  auto domain = intOption(fd, SO_DOMAIN);
  if (!domain) return fail(errno == EBADF ? EBADF : ENOTSOCK);
  auto type = intOption(fd, SO_TYPE);
  if (*domain != AF_UNIX || !type || *type != SOCK_STREAM) return fail(ENOTSOCK);

  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return -1;
  // pid 0: no peer (an unconnected socket) or one outside our pid namespace.
  if (length != sizeof credentials || credentials.pid <= 0) return fail(ENOTCONN);

  // The pidfd pins the very peer process, so the start time read below is its
  // own and not that of a process that reused the pid. Only ENOPROTOOPT says
  // the kernel has no such option (before 6.5); the pid alone is then the best
  // it offers. Any other failure means the peer is gone (6.5 to 6.15 answer
  // EINVAL once it has been reaped): its pid may already name someone else.
  int pidfdNumber = -1;
  socklen_t pidfdLength = sizeof pidfdNumber;
  UniqueFd pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfdNumber, &pidfdLength) == 0) {
    pidfd.reset(pidfdNumber);
    if (pidfdPid(pidfd.get()) != credentials.pid) return fail(ESRCH);
  } else if (errno != ENOPROTOOPT) {
    return fail(ESRCH);
  }

  auto startTime = liveProcessStartTime(credentials.pid);
  if (!startTime || (pidfd && !pidfdAlive(pidfd.get()))) return fail(ESRCH);
  *token = encodeAuditToken({credentials.pid, credentials.uid, credentials.gid, *startTime});
  return 0;
}

}  // namespace platform::security
