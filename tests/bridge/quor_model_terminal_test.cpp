// quor-model install on a terminal (a pseudo-terminal): the progress of the
// load check and of the copy drawn in place on standard error, and an
// interrupt during the copy (the terminal's Ctrl-C, or SIGTERM) leaving the
// installed model as it was, with no partial copy left beside it. The copy
// is slowed down (each write waits, as on a slow disk) so that it can be
// watched and interrupted.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"
#include "tests/support/test_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A program whose standard streams are all one pseudo-terminal.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    std::vector<char*> arguments;
    for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      for (const std::string& variable : environment) {
        const size_t equals = variable.find('=');
        if (equals == std::string::npos) {
          ::unsetenv(variable.c_str());
        } else {
          ::setenv(variable.substr(0, equals).c_str(), variable.substr(equals + 1).c_str(), 1);
        }
      }
      ::execv(arguments[0], arguments.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads what the program writes until `text` has appeared; false after 20 s
  // or once the program has closed the terminal.
  bool readUntil(const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (output_.find(text) == std::string::npos) {
      if (Clock::now() > deadline || !readSome(deadline)) return false;
    }
    return true;
  }
  // Types one character, as a person at the terminal would.
  void type(char character) { ASSERT_EQ(::write(master_, &character, 1), 1); }
  // Reads the rest and waits for the end: the wait status, or -1 after 20 s.
  int finish() {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && readSome(deadline)) {
    }
    int status = 0;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      ::usleep(10'000);
    }
    return -1;
  }

 private:
  bool readSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{.fd = master_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(std::max<int64_t>(0, left))) <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;  // EIO: the program closed its side
    output_.append(buffer, static_cast<size_t>(got));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

class QuorModelOnATerminal : public ::testing::Test {
 public:
  void SetUp() override {
    installed_ = root_ / "data" / "quor" / "model.gguf";
    fs::create_directories(installed_.parent_path());
    test_support::TestModel before;
    before.answer({"Before"});
    before.write(installed_);
    test_support::TestModel after;
    after.answer({"After"});
    after.write(root_ / "after.gguf");
    ASSERT_NE(fileBytes(installed_), fileBytes(root_ / "after.gguf"));
  }
  // quor-model install --copy after.gguf on a terminal, its writes into the
  // data folder slowed down.
  std::unique_ptr<Terminal> startCopy() const {
    auto terminal = std::make_unique<Terminal>(
        std::vector<std::string>{QUOR_MODEL_PATH, "install", "--copy", (root_ / "after.gguf").string()},
        std::vector<std::string>{"XDG_DATA_HOME=" + (root_ / "data").string(),
                                 "XDG_DATA_DIRS=" + (root_ / "system").string(), "HOME=" + root_.string(),
                                 "XDG_CACHE_HOME", "LD_PRELOAD=" QUOR_FILE_FAULT_LIBRARY, "QUOR_FAULT=slow",
                                 "QUOR_FAULT_FOLDER=" + (root_ / "data").string(),
                                 "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"});
    EXPECT_TRUE(terminal->started());
    return terminal;
  }

  // Everything in the model's folder but the model.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(installed_.parent_path())) {
      if (entry.path() != installed_) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  const test_support::ScratchFolder scratch_{"quor-model-terminal"};
  const fs::path root_ = scratch_.path();
  fs::path installed_;
};

TEST_F(QuorModelOnATerminal, ShowsTheProgressOfTheCheckAndTheCopyInPlace) {
  auto terminal = startCopy();
  const int status = terminal->finish();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << terminal->output();
  const std::string& shown = terminal->output();
  // Each line is redrawn in place (carriage return, the line, erase to the end).
  EXPECT_NE(shown.find("\rChecking  2.4 MiB of 2.4 MiB  100%"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\rCopying   0 bytes of 2.4 MiB  0%\x1b[K"), std::string::npos) << shown;
  // Partway: the share, the rate and the time left.
  EXPECT_NE(shown.find("\rCopying   1.0 MiB of 2.4 MiB  40%  "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left\x1b[K"), std::string::npos) << shown;
  // Finished: the whole size, the rate and the time it took, then a new line.
  const size_t finished = shown.find("\rCopying   2.4 MiB of 2.4 MiB  100%  ");
  ASSERT_NE(finished, std::string::npos) << shown;
  EXPECT_NE(shown.find("/s  done in 0:0", finished), std::string::npos) << shown;
  EXPECT_NE(shown.find("\x1b[K\r\nInstalled " + installed_.string() + ", a copy of ", finished), std::string::npos)
      << shown;
  EXPECT_EQ(fileBytes(installed_), fileBytes(root_ / "after.gguf"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Interrupted mid-copy: the program ends by the signal, says the model is
// unchanged, and the model in place is the one installed before.
TEST_F(QuorModelOnATerminal, InterruptedCopyLeavesTheInstalledModelAsItWas) {
  const std::string before = fileBytes(installed_);
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& interrupt : {Case{"Ctrl-C", SIGINT}, Case{"SIGTERM", SIGTERM}}) {
    SCOPED_TRACE(interrupt.name);
    auto terminal = startCopy();
    ASSERT_TRUE(terminal->readUntil("\rCopying ")) << terminal->output();
    if (interrupt.signal == SIGINT) {
      terminal->type('\x03');  // the terminal's interrupt character
    } else {
      ::kill(terminal->pid(), SIGTERM);
    }
    const int status = terminal->finish();
    ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << terminal->output();
    EXPECT_EQ(WTERMSIG(status), interrupt.signal);
    EXPECT_NE(terminal->output().find("quor-model: interrupted; the installed model is unchanged\r\n"),
              std::string::npos)
        << terminal->output();
    EXPECT_EQ(terminal->output().find("Copying   2.4 MiB of 2.4 MiB  100%"), std::string::npos)
        << "the copy got to its end:\n" << terminal->output();
    EXPECT_EQ(fileBytes(installed_), before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
