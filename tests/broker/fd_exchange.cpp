/*
 * Drives both directions from one poll() loop, so writing and reading advance in turn as each
 * descriptor is ready. Input closes once every byte is taken or a write fails for good, output
 * closes at end of file, and the loop runs until neither side has work left, time is up or poll()
 * fails.
 */
#include "tests/broker/fd_exchange.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace broker_test {
namespace {

// Sockets get their flags per call, so a full send buffer yields EAGAIN and a closed peer EPIPE,
// whatever mode the descriptor is in.
ssize_t writeSome(int fd, const uint8_t* data, size_t size) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) return send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  return write(fd, data, size);  // pipes: the caller's descriptor is non-blocking and SIGPIPE ignored
}

}  // namespace

Exchange exchange(int writeFd, int readFd, const Bytes& input, const std::function<void()>& endInput,
                  std::chrono::milliseconds timeout, size_t expectedBytes) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  Exchange result;
  size_t written = 0;
  bool inputOpen = true;
  bool outputOpen = true;
  // Clearing inputOpen here keeps endInput from running twice.
  auto finishInput = [&] {
    if (inputOpen && endInput) endInput();
    inputOpen = false;
  };
  // The loop closes input only after a write makes progress, which empty input never does.
  if (input.empty()) finishInput();

  while (inputOpen || (outputOpen && result.received.size() < expectedBytes)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timedOut = true;
      break;
    }
    const bool wantOutput = outputOpen && result.received.size() < expectedBytes;
    // poll() ignores a negative descriptor, so a finished side cannot keep waking the loop.
    pollfd fds[2] = {{.fd = wantOutput ? readFd : -1, .events = POLLIN, .revents = 0},
                     {.fd = inputOpen ? writeFd : -1, .events = POLLOUT, .revents = 0}};
    if (poll(fds, 2, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buffer[65536];
      ssize_t got = read(readFd, buffer, sizeof buffer);
      if (got > 0) {
        result.received.insert(result.received.end(), buffer, buffer + got);
      } else if (got == 0 || errno != EAGAIN) {
        outputOpen = false;
      }
    }
    if (inputOpen && (fds[1].revents & (POLLOUT | POLLHUP | POLLERR))) {
      ssize_t put = writeSome(writeFd, input.data() + written, input.size() - written);
      if (put > 0) {
        written += static_cast<size_t>(put);
        if (written == input.size()) finishInput();
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        result.writeFailed = true;
        finishInput();
      }
    }
  }
  if (inputOpen) result.writeFailed = true;
  return result;
}

}  // namespace broker_test
