// A host application for the broker's process tests. It creates the socketpair
// itself, so that the kernel names this program (signed by the test) as the
// broker's peer, starts the broker with one end as descriptor 0, and relays:
// its standard input to the socket (end of input becomes a write shutdown)
// and the socket to its standard output. When the broker has exited it writes
// one summary line to standard error:
//   exit=<status>|signal=<n>|timeout unread=<bytes the broker never read> stray=<bytes the broker wrote to stdout/stderr>
//
// Usage: broker_test_host socket|hangup|pipe BROKER
//   socket  relay as above
//   hangup  relay the ready frame, then take all of standard input, stop the
//           broker, queue the input, close the socket and let the broker go on:
//           its reply finds the peer gone
//   pipe    descriptor 0 of the broker is a pipe (readable and writable)
//
// Single-threaded; a 60 s alarm ends a broker that never exits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;

pid_t broker = -1;

void writeAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    data += put;
    size -= static_cast<size_t>(put);
  }
}

// Everything readable from `fd` now, without waiting.
size_t drain(int fd, int copyTo = -1) {
  size_t total = 0;
  unsigned char buffer[65536];
  for (;;) {
    ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == ENOTSOCK) {
      int flags = fcntl(fd, F_GETFL);
      fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      got = read(fd, buffer, sizeof buffer);
    }
    if (got <= 0) return total;
    if (copyTo >= 0) writeAll(copyTo, buffer, static_cast<size_t>(got));
    total += static_cast<size_t>(got);
  }
}

// Starts the broker with `requestFd` as descriptor 0 and `strayFd` as 1 and 2.
pid_t startBroker(const char* path, int requestFd, int strayFd) {
  pid_t child = fork();
  if (child != 0) return child;
  dup2(requestFd, 0);
  dup2(strayFd, 1);
  dup2(strayFd, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  signal(SIGPIPE, SIG_DFL);  // the broker must protect itself
  char* argv[] = {const_cast<char*>(path), nullptr};
  execve(path, argv, environ);
  _exit(127);
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit=" + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal=" + std::to_string(WTERMSIG(status));
  return "status=" + std::to_string(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: broker_test_host socket|hangup|pipe BROKER\n");
    return 2;
  }
  const std::string mode = argv[1];
  signal(SIGPIPE, SIG_IGN);
  signal(SIGALRM, [](int) {
    if (broker > 0) kill(broker, SIGKILL);
    const char line[] = "timeout unread=0 stray=0\n";
    (void)!write(2, line, sizeof line - 1);
    _exit(3);
  });
  alarm(60);

  int stray[2];
  if (pipe2(stray, O_CLOEXEC) != 0) return 2;

  int host = -1, brokerEnd = -1;
  if (mode == "pipe") {
    int p[2];
    if (pipe(p) != 0) return 2;
    brokerEnd = open(("/proc/self/fd/" + std::to_string(p[0])).c_str(), O_RDWR);
    host = p[0];
    close(p[1]);
  } else {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 2;
    host = pair[0];
    brokerEnd = pair[1];
  }
  broker = startBroker(argv[2], brokerEnd, stray[1]);
  close(stray[1]);
  // The host keeps its copy of the broker's end, so that what the broker
  // never read can be counted after it has gone.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, broker, 0));
  if (pidfd < 0) return 2;

  int status = 0;
  bool reaped = false;
  size_t strayBytes = 0;
  size_t unread = 0;
  bool inputOpen = mode != "pipe";

  if (mode == "hangup") {
    // The ready frame first.
    unsigned char ready[8];
    size_t got = 0;
    while (got < sizeof ready) {
      ssize_t n = read(host, ready + got, sizeof ready - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writeAll(1, ready, got);
    Bytes input;
    unsigned char buffer[65536];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0) input.insert(input.end(), buffer, buffer + n);
    kill(broker, SIGSTOP);
    waitpid(broker, &status, WUNTRACED);
    reaped = !WIFSTOPPED(status);
    writeAll(host, input.data(), input.size());
    close(host);
    host = -1;
    kill(broker, SIGCONT);
    inputOpen = false;
  }

  Bytes pending;  // standard input not yet taken by the socket
  bool hostReadable = true;
  bool brokerRunning = !reaped;
  while (brokerRunning) {
    pollfd fds[4] = {
        {.fd = pidfd, .events = POLLIN, .revents = 0},
        {.fd = hostReadable ? host : -1, .events = POLLIN, .revents = 0},
        {.fd = stray[0], .events = POLLIN, .revents = 0},
        {.fd = -1, .events = 0, .revents = 0},
    };
    if (inputOpen) {
      fds[3] = pending.empty() ? pollfd{.fd = 0, .events = POLLIN, .revents = 0}
                               : pollfd{.fd = host, .events = POLLOUT, .revents = 0};
    }
    if (poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      unsigned char buffer[65536];
      ssize_t got = recv(host, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && errno == ENOTSOCK) got = read(host, buffer, sizeof buffer);
      if (got > 0) writeAll(1, buffer, static_cast<size_t>(got));
      else if (got == 0) hostReadable = false;  // nothing more until the broker's exit
    }
    if (fds[2].revents) {
      unsigned char buffer[4096];
      ssize_t got = read(stray[0], buffer, sizeof buffer);
      if (got > 0) strayBytes += static_cast<size_t>(got);
      else stray[0] = -1;
    }
    if (fds[3].revents && fds[3].fd == 0) {
      unsigned char buffer[65536];
      ssize_t got = read(0, buffer, sizeof buffer);
      if (got > 0) {
        pending.assign(buffer, buffer + got);
      } else {
        shutdown(host, SHUT_WR);
        inputOpen = false;
      }
    } else if (fds[3].revents && fds[3].fd == host) {
      ssize_t put = send(host, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put > 0) pending.erase(pending.begin(), pending.begin() + put);
    }
    if (fds[0].revents) brokerRunning = false;
  }

  if (!reaped) waitpid(broker, &status, 0);
  broker = -1;
  if (host >= 0) drain(host, 1);
  // The broker can say nothing more: let the test see the end of its output
  // now, rather than after it has ended the input.
  close(1);
  if (stray[0] >= 0) {
    ssize_t got;
    unsigned char buffer[4096];
    while ((got = read(stray[0], buffer, sizeof buffer)) > 0) strayBytes += static_cast<size_t>(got);
  }
  // Bytes the broker never asked for: still queued at its end, still waiting
  // here, or still to come on standard input.
  if (mode != "pipe") {
    unread += drain(brokerEnd) + pending.size();
    if (inputOpen) {
      unsigned char buffer[65536];
      ssize_t got;
      while ((got = read(0, buffer, sizeof buffer)) > 0) unread += static_cast<size_t>(got);
    }
  }
  std::string summary = describe(status) + " unread=" + std::to_string(unread) + " stray=" +
                        std::to_string(strayBytes) + "\n";
  writeAll(2, reinterpret_cast<const unsigned char*>(summary.data()), summary.size());
  return 0;
}
