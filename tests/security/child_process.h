// Runs a program as a child process with its standard output and error
// captured, for tests that meet quor-codesign and the peer helper where their
// users do. Thread-safety: one ChildProcess, one thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::security::testing {

struct ProcessResult {
  int exitStatus = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with standard input from /dev/null.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  // Reaps the child once it exits, leaving its streams open (a grandchild may
  // still write to them); returns its exit status.
  int waitForExit();
  // Reads both streams to their end (every holder of the pipes gone), then
  // reaps the child unless already done; kills it after 30 s.
  ProcessResult finish();

 private:
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  int out_ = -1;
  int err_ = -1;
};

ProcessResult run(const std::vector<std::string>& argv);

}  // namespace platform::security::testing
