// Feeds bytes into one descriptor while collecting what comes back on
// another, both under one deadline, so that a test neither deadlocks on full
// buffers nor hangs on a process that stopped answering. Used by the broker's
// unit and process tests. Thread-safety: one exchange per descriptor pair.
#pragma once

#include <chrono>
#include <functional>

#include "tests/broker/frames.h"

namespace broker_test {

struct Exchange {
  Bytes received;         // everything read before end of input or the deadline
  bool timedOut = false;  // the deadline passed first
  bool writeFailed = false;  // the other side stopped reading before all input was taken
};

// Writes all of `input` to `writeFd` (non-blocking writes, no SIGPIPE), then
// calls `endInput` (when given), reading `readFd` meanwhile and afterwards
// until end of input; with `expectedBytes`, only until that many bytes are in
// (a read may take a few more).
Exchange exchange(int writeFd, int readFd, const Bytes& input, const std::function<void()>& endInput,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20), size_t expectedBytes = SIZE_MAX);

}  // namespace broker_test
