/*
 * Starts a program with pipes on its output and error, gathers what it writes and reaps it. The
 * constructor keeps the read ends in out_ and err_; finish() polls both together, so a child
 * filling one pipe cannot stall while the other is being read, and then calls waitForExit() for
 * the status. A pid_ above zero marks a child not yet reaped and a descriptor of -1 a closed
 * stream, which tells the destructor what is left to do.
 */
#include "tests/security/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace platform::security::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the write ends, or read() in finish() would never see the
  // end of the stream.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

ProcessResult ChildProcess::finish() {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string* sinks[2] = {&result.out, &result.err};
  int* fds[2] = {&out_, &err_};
  while (out_ >= 0 || err_ >= 0) {
    // poll() ignores a negative descriptor, so a closed stream can keep its place in the array.
    pollfd entries[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(entries, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] < 0 || entries[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(*fds[i], buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(*fds[i]);
        *fds[i] = -1;
      }
    }
  }
  if (pid_ > 0 && (out_ >= 0 || err_ >= 0)) kill(pid_, SIGKILL);
  result.exitStatus = waitForExit();
  return result;
}

int ChildProcess::waitForExit() {
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may belong to another process, so it must not be signalled again;
    // later calls answer from exitStatus_.
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return exitStatus_.value_or(-1);
}

ProcessResult run(const std::vector<std::string>& argv) { return ChildProcess(argv).finish(); }

}  // namespace platform::security::testing
