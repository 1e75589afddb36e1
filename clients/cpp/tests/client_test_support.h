// Small helpers for the client library's tests: a scratch folder, executable
// scripts that stand in for a misbehaving helper, and the list of this
// process's children (to prove that none is left behind, zombie or running).
// Thread-safety: one test thread.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace client_test {

namespace fs = std::filesystem;

// The tests' scratch folder (tests/support/scratch_folder.h: the client's
// tests are built in the tree, with the other tests).
class ScratchFolder : public test_support::ScratchFolder {
 public:
  ScratchFolder() : test_support::ScratchFolder("quor-client-test") {}
};

// Writes an executable /bin/sh script.
inline fs::path writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The pids of this process's children, running or zombie.
inline std::vector<pid_t> childProcesses() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string stat = readFile(entry.path() / "stat");
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const size_t ppidAt = stat.find(' ', close + 3);
    if (ppidAt == std::string::npos) continue;
    pid_t parent = 0;
    std::from_chars(stat.data() + ppidAt + 1, stat.data() + stat.size(), parent);
    if (parent == self) children.push_back(std::stoi(entry.path().filename().string()));
  }
  return children;
}

}  // namespace client_test
