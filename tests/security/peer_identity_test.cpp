// The peer of a local socket as the kernel names it, and the running code
// found from its token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/security/process_identity.h"
#include "tests/security/child_process.h"
#include "tests/security/test_certificates.h"
#include "tests/support/scratch_folder.h"

namespace platform::security {
namespace {

using testing::SigningTest;

// What a failed peerAuditToken must leave in its output.
const AuditToken kZeroToken{};

// Puts a descriptor at 0 for one test and restores the original afterwards.
class DescriptorZero {
 public:
  DescriptorZero() : saved_(dup(0)) {}
  ~DescriptorZero() {
    // Runs before saved_ is destroyed, so the saved copy is still open. It also restores
    // descriptor 0 when the test has closed it.
    dup2(saved_.get(), 0);
  }
  // On success dup2 returns the new descriptor, which is 0.
  void replaceWith(int fd) { ASSERT_EQ(dup2(fd, 0), 0); }

 private:
  UniqueFd saved_;
};

// Each row lacks one property of a connected local stream socket: some are no socket at all, one
// is a datagram pair, one has no peer and one is of another address family.
TEST(PeerAuditToken, DescriptorThatIsNotALocalStreamSocketGivesNoToken) {
  const test_support::ScratchFolder scratch{"quor-security-test"};
  struct Row {
    std::string name;
    std::function<UniqueFd()> open;
  };
  const std::vector<Row> rows = {
      {"pipe", [] {
         int ends[2];
         pipe2(ends, O_CLOEXEC);
         close(ends[1]);
         return UniqueFd(ends[0]);
       }},
      {"regular file",
       [&] { return UniqueFd(open((scratch / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)); }},
      {"/dev/null", [] { return UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }},
      {"datagram socket pair", [] {
         int ends[2];
         socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends);
         close(ends[1]);
         return UniqueFd(ends[0]);
       }},
      {"unconnected local stream socket", [] { return UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }},
      {"internet stream socket", [] { return UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }},
  };
  DescriptorZero zero;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UniqueFd fd = row.open();
    ASSERT_TRUE(fd);
    // Descriptor 0 becomes a duplicate of the row's descriptor, and the next row replaces it in
    // turn.
    zero.replaceWith(fd.get());
    AuditToken token;
    // Filled with a nonzero byte so that the comparison below proves the failing call cleared the
    // token.
    token.fill(0xee);
    EXPECT_NE(peerAuditToken(0, &token), 0);
    EXPECT_EQ(token, kZeroToken);
  }
  // The last case is a descriptor that is not open at all. The destructor of zero puts the
  // original back.
  close(0);
  AuditToken token{};
  EXPECT_NE(peerAuditToken(0, &token), 0);
}

// A child process that creates a socket pair and hands us one end, so that it
// is the kernel's peer of that end; it exits when told.
class SocketPairCreator {
 public:
  SocketPairCreator() {
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return;
    // The pair has to be created after the fork, in the child, because the kernel names the
    // process that called socketpair as the peer. The channel made before the fork carries one end
    // back to the parent.
    pid_ = fork();
    if (pid_ == 0) {
      // The child must not keep a copy of the parent's end, or its read below would never see end
      // of file and it would never exit.
      close(channel[0]);
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(1);
      sendDescriptor(channel[1], pair[1]);
      char byte = 0;
      // Blocks until the parent closes the channel, when read returns 0. Only an interrupted read
      // is tried again.
      while (read(channel[1], &byte, 1) < 0 && errno == EINTR) {
      }
      // Leaves without running the exit handlers or flushing the buffers inherited from the test
      // program.
      _exit(0);
    }
    // Once the parent's copy is closed, a child that dies early makes the receive below return
    // instead of blocking.
    close(channel[1]);
    channel_.reset(channel[0]);
    peerEnd_ = receiveDescriptor(channel_.get());
  }
  ~SocketPairCreator() {
    // Closing the channel has to come before the wait, since the child exits only on end of file;
    // the other order would hang.
    channel_.reset();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  int socket() const { return peerEnd_.get(); }
  // Lets the child exit, leaving it a zombie until reap().
  void exitWithoutReaping() {
    channel_.reset();
    siginfo_t info{};
    // WNOWAIT blocks until the child has exited but leaves it waitable, so its pid still exists as
    // a zombie on return.
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  void reap() {
    waitpid(pid_, nullptr, 0);
    // Keeps the destructor from waiting again for a pid that has already been released.
    pid_ = -1;
  }

 private:
  // Passes a descriptor as SCM_RIGHTS control data. The single byte of ordinary data is there
  // because a stream socket needs some to carry the control message.
  static void sendDescriptor(int channel, int fd) {
    char data = 'x';
    iovec io{&data, 1};
    // Aligned because the buffer is accessed as a cmsghdr. CMSG_SPACE counts the padding after the
    // payload, while CMSG_LEN below does not; on 64-bit Linux that is 24 and 20 bytes for one int.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    sendmsg(channel, &message, 0);
  }
  static UniqueFd receiveDescriptor(int channel) {
    char data = 0;
    iovec io{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // One byte was sent, so another result means end of file or an error and gives an empty
    // handle. The flag sets close-on-exec on the received descriptor.
    if (recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) return UniqueFd();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return UniqueFd();
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    // The received number is a new descriptor of this process, and the handle returned here owns
    // it.
    return UniqueFd(fd);
  }

  pid_t pid_ = -1;
  // Keeps the child alive while open; closing it is the signal to exit.
  UniqueFd channel_;
  UniqueFd peerEnd_;
};

// Forty hex digits make a well-formed 20-byte fingerprint. The value need not match a certificate,
// because its caller expects answers about unsigned or vanished code.
RequirementRef anyLeafRequirement() {
  RequirementRef requirement;
  requirementCreateWithString("certificate leaf = H\"" + std::string(40, 'a') + "\"", 0, &requirement);
  return requirement;
}

TEST(PeerAuditToken, NamesTheSocketPairCreatorOnlyWhileItLives) {
  SocketPairCreator creator;
  ASSERT_GT(creator.pid(), 0);
  ASSERT_TRUE(creator.socket() >= 0);
  AuditToken token{};
  ASSERT_EQ(peerAuditToken(creator.socket(), &token), 0);
  auto identity = decodeAuditToken(token);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->pid, creator.pid());
  EXPECT_EQ(identity->uid, getuid());
  EXPECT_EQ(identity->gid, getgid());
  // The start time goes with the pid so that a later process with the same number can be told
  // apart.
  EXPECT_EQ(identity->startTime, liveProcessStartTime(creator.pid()));

  CodeRef guest;
  // Obtained while the creator lives and checked again after its exit, to show that holding the
  // reference does not keep the answer valid.
  ASSERT_EQ(codeCopyGuestWithAuditToken(token, 0, &guest), errSecSuccess);
  const RequirementRef requirement = anyLeafRequirement();
  // The creator runs this very test program, which is not signed.
  EXPECT_EQ(codeCheckValidity(*guest, 0, *requirement), errSecCSUnsigned);

  creator.exitWithoutReaping();
  CodeRef late;
  // The zombie still occupies its pid, yet it already counts as gone. The same lookup is repeated
  // after reaping, when the pid itself is released.
  EXPECT_EQ(codeCopyGuestWithAuditToken(token, 0, &late), errSecCSNoSuchCode);
  EXPECT_FALSE(late);
  EXPECT_EQ(codeCheckValidity(*guest, 0, *requirement), errSecCSNoSuchCode);
  creator.reap();
  EXPECT_EQ(codeCopyGuestWithAuditToken(token, 0, &late), errSecCSNoSuchCode);
  // The received socket end is still open here, but its peer can no longer be named.
  EXPECT_NE(peerAuditToken(creator.socket(), &token), 0);
}

TEST(GuestLookup, ForgedTokensFindNothing) {
  const ProcessIdentity self{getpid(), getuid(), getgid(), liveProcessStartTime(getpid()).value_or(0)};
  CodeRef code;
  // The genuine token works, so the failures below come from the forgery alone.
  ASSERT_EQ(codeCopyGuestWithAuditToken(encodeAuditToken(self), 0, &code), errSecSuccess);

  struct Row {
    std::string name;
    std::function<void(AuditToken&)> forge;
  };
  const std::vector<Row> rows = {
      {"recycled pid: another start time", [&](AuditToken& token) {
         auto forged = self;
         // The pid is live and correct; only the start time is off by one.
         forged.startTime += 1;
         token = encodeAuditToken(forged);
       }},
      {"no such pid", [&](AuditToken& token) {
         auto forged = self;
         // This is 1,073,741,808, far above the largest pid Linux hands out, which is below
         // 4,194,304.
         forged.pid = 0x3ffffff0;
         token = encodeAuditToken(forged);
       }},
      {"negative pid", [&](AuditToken& token) { token[7] = 0xff; }},
      {"wrong layout marker", [](AuditToken& token) { token[0] ^= 1; }},
      {"all zero", [](AuditToken& token) { token.fill(0); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the genuine token again, so forgeries do not add up.
    AuditToken token = encodeAuditToken(self);
    row.forge(token);
    CodeRef guest;
    EXPECT_EQ(codeCopyGuestWithAuditToken(token, 0, &guest), errSecCSNoSuchCode);
    EXPECT_FALSE(guest);
  }
}

// The helper program plays host (signed, the peer) and probe (which asks the
// platform about its peer at descriptor 0, as the broker does).
class SignedPeerTest : public SigningTest {
 protected:
  // Two copies of one program, so that signing or replacing the host leaves the probe as it was.
  void SetUp() override {
    host = copyOf(QUOR_PEER_HELPER, "host");
    probe = copyOf(QUOR_PEER_HELPER, "probe");
  }

  // Builds the command as tool, "sign", options, then the host's path. The options are taken by
  // value, so a caller's row is not changed by the insertions.
  void sign(std::vector<std::string> options) {
    options.insert(options.begin(), {QUOR_CODESIGN, "sign"});
    options.push_back(host);
    const auto result = testing::run(options);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
  }
  // The full output of a probe whose steps before the validity check all succeeded. It must follow
  // the print order of the helper, down to the last newline.
  std::string identified(const std::string& validity, const std::string& identifier, const std::string& team,
                         const std::string& leaf) const {
    return "token=0\nguest=0\nrequirement=0\nvalidity=" + validity + "\ninformation=0\nidentifier=" + identifier +
           "\nteam=" + team + "\nleaf=" + leaf + "\n";
  }
  // Allows about 10 seconds, 2000 sleeps of 5 ms, before giving up.
  static bool waitForFile(const std::string& path) {
    for (int i = 0; i < 2000; ++i) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string host;
  std::string probe;
};

TEST_F(SignedPeerTest, PeerIsIdentifiedAndCheckedAgainstTheRequirement) {
  struct Row {
    std::string name;
    std::vector<std::string> signing;  // empty: unsigned
    std::string expected;
  };
  const std::string signer = certificates->fingerprint("signer");
  // A signature that does not meet the requirement gives -67050, whether it comes from another
  // certificate or is ad hoc, while no signature gives -67062. The identifier and team are
  // reported in either case.
  const std::vector<Row> rows = {
      {"same certificate", {"--identifier", "com.quor.host", "--cert", certificates->certificate("signer"), "--key",
                            certificates->key("signer")},
       identified("0", "com.quor.host", "none", signer)},
      {"same certificate with team", {"--identifier", "com.quor.team", "--team-id", "TEAM42", "--cert",
                                      certificates->certificate("signer"), "--key", certificates->key("signer")},
       identified("0", "com.quor.team", "TEAM42", signer)},
      {"another certificate of the same authority",
       {"--identifier", "com.quor.host", "--cert", certificates->certificate("other"), "--key",
        certificates->key("other")},
       identified("-67050", "com.quor.host", "none", certificates->fingerprint("other"))},
      {"ad hoc", {"--identifier", "com.quor.adhoc", "--adhoc"}, identified("-67050", "com.quor.adhoc", "none", "none")},
      {"unsigned", {}, identified("-67062", "none", "none", "none")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts each row from the unsigned helper, so the signature of the row before is gone. The
    // unsigned row depends on this.
    std::filesystem::copy_file(QUOR_PEER_HELPER, host, std::filesystem::copy_options::overwrite_existing);
    if (!row.signing.empty()) sign(row.signing);
    // The host starts the probe, whose output arrives in the same result. The first "host" and
    // "probe" after each path are the helper's modes.
    const auto result = testing::run({host, "host", probe, "probe", certificates->requirement("signer")});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, row.expected);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(SignedPeerTest, ReplacingTheProgramOnDiskAfterTheTokenChangesNothing) {
  sign({"--identifier", "com.quor.host", "--cert", certificates->certificate("signer"), "--key",
        certificates->key("signer")});
  const std::string ready = (scratch / "ready").string();
  const std::string go = (scratch / "go").string();
  testing::ChildProcess running(
      {host, "host", probe, "probe", certificates->requirement("signer"), "--pause", ready, go});
  // The ready file appears only after the probe has taken the token, so the replacement below
  // falls between the token and the lookup of the code.
  ASSERT_TRUE(waitForFile(ready));
  // The file at the host's path is now another program, signed by someone else.
  sign({"--identifier", "com.quor.impostor", "--cert", certificates->certificate("other"), "--key",
        certificates->key("other")});
  // Creating the empty file releases the probe.
  std::ofstream(go).close();
  const auto result = running.finish();
  // The answer describes the program that is running, not the one now at its path.
  EXPECT_EQ(result.out, identified("0", "com.quor.host", "none", certificates->fingerprint("signer")));
}

TEST_F(SignedPeerTest, PeerThatHasExitedIsNotFound) {
  sign({"--identifier", "com.quor.host", "--cert", certificates->certificate("signer"), "--key",
        certificates->key("signer")});
  const std::string ready = (scratch / "ready").string();
  const std::string go = (scratch / "go").string();
  const std::string exit = (scratch / "exit").string();
  testing::ChildProcess running(
      {host, "host", "--exit-when", exit, probe, "probe", certificates->requirement("signer"), "--pause", ready, go});
  ASSERT_TRUE(waitForFile(ready));
  std::ofstream(exit).close();
  // Must come before the go file: a probe released earlier could still find the host alive.
  EXPECT_EQ(running.waitForExit(), 0);  // exited and reaped
  std::ofstream(go).close();
  const auto result = running.finish();
  // The token was taken while the host lived, so that step reports 0. The lookup then fails and
  // the probe stops after two lines.
  EXPECT_EQ(result.out, "token=0\nguest=-67065\n");
}

TEST_F(SignedPeerTest, OwnCodeIsReadFromTheRunningProgram) {
  sign({"--identifier", "com.quor.self", "--team-id", "TEAM7", "--cert", certificates->certificate("chained"), "--key",
        certificates->key("chained"), "--chain", certificates->certificate("intermediate")});
  // The expected leaf is the chained certificate, although the signature also carries the
  // intermediate one.
  const auto result = testing::run({host, "self"});
  EXPECT_EQ(result.out, "self=0\ninformation=0\nidentifier=com.quor.self\nteam=TEAM7\nleaf=" +
                            certificates->fingerprint("chained") + "\n");
}

}  // namespace
}  // namespace platform::security
