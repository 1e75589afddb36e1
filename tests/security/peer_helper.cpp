// A small program that the tests sign and run, playing both sides of a local
// socket the way the host application and the broker do:
//   echo TEXT                      prints TEXT (a signed program still runs)
//   self                           prints its own signing information
//   host [--exit-when FILE] PROBE ARGS...
//                                  makes a socketpair and starts PROBE with one
//                                  end at descriptor 0, so it is PROBE's peer
//   probe REQUIREMENT [--pause READY GO]
//                                  identifies the peer of descriptor 0 and
//                                  prints what the platform says about it
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/security/security.h"

extern char** environ;

namespace {

using namespace platform::security;

// Polls for existence only, never reading the contents. It gives up after 2000 sleeps of 5 ms,
// about 10 seconds.
bool waitForFile(const char* path) {
  for (int i = 0; i < 2000; ++i) {
    struct stat status {};
    if (stat(path, &status) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The file's existence is the signal, and without O_TRUNC an existing file keeps its contents.
void touch(const char* path) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string text;
  // Two digits and the terminating NUL, so 0x0a becomes "0a".
  char pair[3];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

// The tests compare this output word for word, so the labels, their order and the "none"
// placeholders must stay. The leaf is the SHA-1 of the first certificate in the list.
void printSigningInformation(const StaticCode& code) {
  SigningInformation information;
  const OSStatus status = codeCopySigningInformation(code, kSecCSSigningInformation, &information);
  std::printf("information=%d\n", status);
  if (status != errSecSuccess) return;
  std::printf("identifier=%s\n", information.identifier.value_or("none").c_str());
  std::printf("team=%s\n", information.teamIdentifier.value_or("none").c_str());
  std::printf("leaf=%s\n",
              information.certificates.empty() ? "none"
                                               : hex(sha1(certificateCopyData(*information.certificates.front()))).c_str());
}

int self() {
  CodeRef code;
  StaticCodeRef staticCode;
  OSStatus status = codeCopySelf(&code);
  if (status == errSecSuccess) status = codeCopyStaticCode(*code, 0, &staticCode);
  // Shows the first status that failed. The exit code stays 0 because the answer is in the text.
  std::printf("self=%d\n", status);
  if (status == errSecSuccess) printSigningInformation(*staticCode);
  return 0;
}

// Passes on the probe's exit code. Its own codes are 2 for no program, 3 for no socket pair, 4 for
// a failed spawn, 5 when the exit file never appears and 6 when the probe did not exit normally.
int host(std::vector<char*> arguments) {
  const char* exitWhen = nullptr;
  if (arguments.size() >= 2 && std::string(arguments[0]) == "--exit-when") {
    exitWhen = arguments[1];
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  if (arguments.empty()) return 2;
  int pair[2];
  // The kernel records the creator of the pair as the peer, so this process must make it itself.
  // Both ends close on exec, but the copy that dup2 puts at 0 does not, so it is the end the probe
  // keeps.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  // posix_spawn needs a null after the last argument.
  arguments.push_back(nullptr);
  pid_t probe = 0;
  const int spawned = posix_spawn(&probe, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  if (spawned != 0) return 4;
  // Returns without waiting for the probe, which therefore outlives its peer.
  if (exitWhen != nullptr) return waitForFile(exitWhen) ? 0 : 5;
  int status = 0;
  waitpid(probe, &status, 0);
  close(pair[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 6;
}

int probe(const std::vector<char*>& arguments) {
  if (arguments.empty()) return 2;
  AuditToken token{};
  const int tokenResult = peerAuditToken(0, &token);
  std::printf("token=%d\n", tokenResult);
  if (tokenResult != 0) return 0;
  // Pausing after the token is taken and before it is used lets a test change the host in between.
  // The four arguments are REQUIREMENT, --pause, READY and GO.
  if (arguments.size() == 4 && std::string(arguments[1]) == "--pause") {
    // Pushes the token line out before the ready file announces the pause.
    std::fflush(stdout);
    touch(arguments[2]);
    if (!waitForFile(arguments[3])) return 5;
  }
  CodeRef guest;
  OSStatus status = codeCopyGuestWithAuditToken(token, 0, &guest);
  std::printf("guest=%d\n", status);
  if (status != errSecSuccess) return 0;
  RequirementRef requirement;
  status = requirementCreateWithString(arguments[0], 0, &requirement);
  std::printf("requirement=%d\n", status);
  if (status != errSecSuccess) return 0;
  std::printf("validity=%d\n", codeCheckValidity(*guest, 0, *requirement));
  StaticCodeRef staticCode;
  status = codeCopyStaticCode(*guest, 0, &staticCode);
  // Does not depend on the validity result, so the identity of a refused peer is printed too.
  if (status == errSecSuccess) printSigningInformation(*staticCode);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // The min keeps the start from passing the end: with argc 1 both are argv + 1 and the list is
  // empty.
  std::vector<char*> rest(argv + std::min(argc, 2), argv + argc);
  if (mode == "echo" && rest.size() == 1) {
    std::printf("%s\n", rest[0]);
    return 0;
  }
  if (mode == "self") return self();
  if (mode == "host") return host(rest);
  if (mode == "probe") return probe(rest);
  return 2;
}
