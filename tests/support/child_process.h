// ChildProcess: a program started with pipes on its standard streams, for
// tests that speak a protocol to the real binary. Writes bytes, reads whole
// lines with a timeout, closes either stream, and waits for the exit status.
// Thread-safety: one test thread per instance. Destruction kills a child
// still running and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit status when exited, else the signal number
  bool operator==(const ExitStatus&) const = default;
};
// For gtest messages.
std::string describe(const ExitStatus& status);

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;
    // A descriptor to hand to the child as its standard input instead of a pipe.
    std::optional<int> standardInput;
  };

  // `environment`: variables set ("NAME=value") or, without "=", removed in
  // the child's environment; the rest is inherited.
  explicit ChildProcess(const std::string& program, Options options = {}, std::vector<std::string> environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `bytes` to the child's stdin; false once the child stops reading.
  bool write(std::string_view bytes);
  void closeStdin();
  // Closes our end of the child's stdout, so its next write finds no reader.
  void closeStdout();

  // The next line of stdout without its line feed; nothing on timeout or at
  // end of output (a last unterminated fragment is returned by remainingOutput).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every line until stdout ends; nothing when it does not end in time.
  std::optional<std::vector<std::string>> readAllLines(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Bytes already read past the last line feed.
  const std::string& remainingOutput() const { return pending_; }
  // Everything the child wrote to stderr, read after it has ended.
  std::string standardError();

  // The exit status, or nothing when the child is still running at the timeout.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  pid_t pid() const { return pid_; }

 private:
  // Reads what is available into pending_; false at end of output or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  bool stdoutEnded_ = false;
  std::string pending_;
  std::optional<ExitStatus> status_;
};

}  // namespace test_support
