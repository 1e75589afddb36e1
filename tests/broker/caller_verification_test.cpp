// What caller verification refuses without any signed program: descriptors
// that are not a local socket, and a socket whose peer (this unsigned test
// process) carries no signature. Signed peers are covered by the process tests.
#include "quor_keychain/caller_verification.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using quor_keychain::callerIdentifier;
using quor_keychain::leafRequirement;

constexpr std::string_view someLeafHash = "00a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3";

TEST(CallerVerification, RequirementNamesTheLeafHash) {
  const std::string text = leafRequirement(someLeafHash);
  EXPECT_EQ(text, "certificate leaf = H\"00a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3\"");
  EXPECT_EQ(text.size(), 62u);
}

TEST(CallerVerification, NoIdentifierWithoutASignedLocalSocketPeer) {
  int pipeFds[2], pairFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pairFds), 0);
  const int devNull = open("/dev/null", O_RDWR);
  struct Case {
    const char* name;
    int fd;
  };
  const std::vector<Case> cases = {
      {"pipe", pipeFds[0]},
      {"/dev/null", devNull},
      {"closed descriptor", 1000},
      {"unsigned peer", pairFds[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(callerIdentifier(someLeafHash, c.fd), std::nullopt);
  }
  for (int fd : {pipeFds[0], pipeFds[1], pairFds[0], pairFds[1], devNull}) close(fd);
}

}  // namespace
