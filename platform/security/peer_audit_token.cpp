// The audit token of the peer of a local stream socket, from the kernel.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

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

// The inode of the other end of the connected local socket at `fd`, from the
// kernel's socket diagnostics: the peer must be found holding that end.
std::optional<uint64_t> peerSocketInode(int fd) {
  struct stat own {};
  if (fstat(fd, &own) != 0) return std::nullopt;
  UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req body;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.body.sdiag_family = AF_UNIX;
  query.body.udiag_states = ~0U;
  query.body.udiag_ino = static_cast<uint32_t>(own.st_ino);
  query.body.udiag_show = UDIAG_SHOW_PEER;
  query.body.udiag_cookie[0] = query.body.udiag_cookie[1] = ~0U;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[1024];
  ssize_t got;
  do {
    got = recv(diag.get(), answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  auto* header = reinterpret_cast<nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
  auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
  if (message->udiag_ino != own.st_ino) return std::nullopt;
  int remaining = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
  for (auto* attribute = reinterpret_cast<rtattr*>(message + 1); RTA_OK(attribute, remaining);
       attribute = RTA_NEXT(attribute, remaining)) {
    if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
      uint32_t peer = 0;
      std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
      if (peer != 0) return peer;
    }
  }
  return std::nullopt;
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

  auto peerSocket = peerSocketInode(fd);
  if (!peerSocket) return fail(ENOTCONN);

  auto startTime = liveProcessStartTime(credentials.pid);
  if (!startTime || (pidfd && !pidfdAlive(pidfd.get()))) return fail(ESRCH);
  *token = encodeAuditToken({credentials.pid, credentials.uid, credentials.gid, *startTime, *peerSocket});
  return 0;
}

}  // namespace platform::security
