// quor-keychain as a host meets it: the real program, signed with a
// throwaway certificate, started by a signed test host over a socketpair,
// against the private gnome-keyring. Replies are compared byte for byte, and
// every run must end with exit status 0 and nothing written to stdout/stderr.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/broker/broker_session.h"
#include "tests/broker/frames.h"
#include "tests/broker/signing_kit.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace broker_test;
namespace fs = std::filesystem;

constexpr const char* hostIdentifier = "com.example.notes";

const Bytes readyFrame = {0, 0, 0, 0, 0, 0, 0, 0};
const Bytes missingItem = {0xFF, 0xFF, 0x9D, 0x2C, 0, 0, 0, 0};
const Bytes ok = replyFrame(0);
const Bytes outside = replyFrame(3);
const Bytes malformed = replyFrame(4);
const Bytes duplicateItem = replyFrame(-25299);
const std::string clean = "exit=0 unread=0 stray=0";

// The usual pair: broker and host signed with leaf A.
fs::path broker() {
  return SigningKit::shared().signedCopy(QUOR_KEYCHAIN_PATH, "quor-keychain", "--identifier org.quor.keychain {A}");
}
fs::path host() {
  return SigningKit::shared().signedCopy(BROKER_TEST_HOST_PATH, "host",
                                         std::string("--identifier ") + hostIdentifier + " {A}");
}

// A program run to its end with its input closed: all it wrote to stdout
// (the unfinished last line too) and how it ended. nullopt when its output
// did not end within 60 s, or when it did not exit within 30 s more (a
// failure reported here).
struct Ended {
  std::string output;
  test_support::ExitStatus status;
};
std::optional<Ended> runToEnd(test_support::ChildProcess& child) {
  child.closeStdin();
  const auto lines = child.readAllLines(std::chrono::seconds(60));
  if (!lines.has_value()) return std::nullopt;
  Ended ended;
  for (const std::string& line : *lines) ended.output += line + "\n";
  ended.output += child.remainingOutput();
  const auto status = child.wait(std::chrono::seconds(30));
  if (!status.has_value()) {
    ADD_FAILURE() << "still running";
    return std::nullopt;
  }
  ended.status = *status;
  return ended;
}

class BrokerProcess : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SigningKit::shared().ready()); }

  // A service of this test and process alone, so that parallel runs sharing
  // the keyring never meet.
  static std::string service(const std::string& suffix = "") {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return std::string(hostIdentifier) + "." + test->name() + "." + std::to_string(getpid()) + suffix;
  }

  // A session whose ready frame has been checked.
  std::unique_ptr<BrokerSession> ready() {
    auto session = std::make_unique<BrokerSession>(host(), broker());
    EXPECT_EQ(session->nextReply(), readyFrame);
    return session;
  }

  // Sends one request and returns the whole reply.
  static Bytes ask(BrokerSession& session, const Bytes& request) {
    session.send(request);
    return session.nextReply();
  }
};

TEST_F(BrokerProcess, ReadyFrameThenExitAtEndOfInputWithoutAnotherFrame) {
  auto session = ready();
  SessionEnd end = session->finish();
  EXPECT_EQ(end.output, Bytes{}) << hex(end.output);
  EXPECT_EQ(end.summary, clean);
}

TEST_F(BrokerProcess, ReadOfAMissingItemIsAnsweredWithItemNotFound) {
  auto session = ready();
  EXPECT_EQ(ask(*session, request(1, service(), "nobody")), missingItem);
  SessionEnd end = session->finish();
  EXPECT_EQ(end.output, Bytes{});
  EXPECT_EQ(end.summary, clean);
}

TEST_F(BrokerProcess, EachOpcodeAgainstTheKeyring) {
  const std::string s = service();
  struct Step {
    const char* name;
    Bytes request;
    Bytes reply;
  };
  const std::vector<Step> steps = {
      {"read missing", request(1, s, "alice"), missingItem},
      {"update-or-add of a missing item adds it", request(2, s, "alice", "first"), ok},
      {"read", request(1, s, "alice", "value ignored"), replyFrame(0, "first")},
      {"update-or-add of an existing item replaces it", request(2, s, "alice", "second"), ok},
      {"read replaced", request(1, s, "alice"), replyFrame(0, "second")},
      {"add of an existing item is refused", request(3, s, "alice", "third"), duplicateItem},
      {"value unchanged by the refused add", request(1, s, "alice"), replyFrame(0, "second")},
      {"add of a new account", request(3, s, "bob", "bobs"), ok},
      {"accounts are distinct items", request(1, s, "bob"), replyFrame(0, "bobs")},
      {"delete ignores the value", request(4, s, "alice", "value ignored"), ok},
      {"deleted", request(1, s, "alice"), missingItem},
      {"delete of a missing item", request(4, s, "alice"), missingItem},
      {"other account untouched", request(1, s, "bob"), replyFrame(0, "bobs")},
      {"clean up", request(4, s, "bob"), ok},
  };
  auto session = ready();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Bytes got = ask(*session, step.request);
    EXPECT_EQ(got, step.reply) << hex(got);
  }
  EXPECT_EQ(session->finish().summary, clean);
}

TEST_F(BrokerProcess, ValuesAreStoredAsBytesAndOutliveTheBroker) {
  const std::string s = service();
  const std::string binary("\0\x01\x00\xFFsecret\0", 10);
  const std::string notUtf8("\xC0\x80\xED\xA0\x80", 5);
  {
    auto session = ready();
    EXPECT_EQ(ask(*session, request(3, s, "empty", "")), ok);
    EXPECT_EQ(ask(*session, request(3, s, "binary", binary)), ok);
    EXPECT_EQ(ask(*session, request(2, s, "raw", notUtf8)), ok);
    EXPECT_EQ(session->finish().summary, clean);
  }
  auto session = ready();
  EXPECT_EQ(ask(*session, request(1, s, "empty")), replyFrame(0, ""));
  EXPECT_EQ(ask(*session, request(1, s, "binary")), replyFrame(0, binary));
  EXPECT_EQ(ask(*session, request(1, s, "raw")), replyFrame(0, notUtf8));
  for (const char* account : {"empty", "binary", "raw"}) EXPECT_EQ(ask(*session, request(4, s, account)), ok);
  EXPECT_EQ(session->finish().summary, clean);
}

TEST_F(BrokerProcess, FieldsOfTheLargestLengthAreServed) {
  const std::string s = service(".");
  const std::string longService = s + std::string(1'048'576 - s.size(), 'S');
  const std::string longAccount(1'048'576, 'A');
  std::string largest(1'048'576, '\0');
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 7);
  auto session = ready();
  EXPECT_EQ(ask(*session, request(2, longService, longAccount, largest)), ok);
  Bytes got = ask(*session, request(1, longService, longAccount));
  EXPECT_EQ(got, replyFrame(0, largest)) << hex(got);
  EXPECT_EQ(ask(*session, request(4, longService, longAccount)), ok);
  EXPECT_EQ(session->finish().summary, clean);
}

TEST_F(BrokerProcess, NamespaceRefusalsLeaveTheExchangeOpen) {
  struct Step {
    const char* name;
    Bytes request;
    Bytes reply;
  };
  const std::string id = hostIdentifier;
  const std::vector<Step> steps = {
      {"empty service", request(3, "", "a", "v"), outside},
      {"identifier without the dot", request(3, id, "a", "v"), outside},
      {"identifier as a prefix of a longer name", request(1, id + "s.x", "a"), outside},
      {"another program's namespace", request(1, "org.quor.keychain.x", "a"), outside},
      {"different case", request(1, "Com.example.notes.x", "a"), outside},
      {"opcode 0 outside", request(0, "org.elsewhere", "a"), outside},
      {"opcode 5 outside", request(5, "org.elsewhere", "a"), outside},
      {"identifier and dot alone is inside", request(1, id + ".", "nobody." + std::to_string(getpid())),
       missingItem},
  };
  auto session = ready();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Bytes got = ask(*session, step.request);
    EXPECT_EQ(got, step.reply) << hex(got);
  }
  EXPECT_EQ(session->finish().summary, clean);
}

TEST_F(BrokerProcess, MalformedRequestsDrawStatus4AndEndTheBroker) {
  const std::string s = service();
  const Bytes next = request(1, s, "a");
  struct Case {
    const char* name;
    Bytes input;
    size_t unread;  // bytes after the fault that the broker must not read
  };
  const std::vector<Case> cases = {
      {"input ends after the opcode", Bytes{1}, 0},
      {"input ends inside the service length", Bytes{1, 0, 0, 0}, 0},
      {"input ends inside the service", concat({Bytes{1}, lengthPrefix(40), bytesOf("com.example")}), 0},
      {"input ends inside the account length", concat({Bytes{1}, lengthPrefix(0), Bytes{0, 0}}), 0},
      {"input ends inside the account", concat({Bytes{1}, lengthPrefix(0), lengthPrefix(3), bytesOf("ab")}), 0},
      {"input ends inside the value length", concat({Bytes{1}, lengthPrefix(0), lengthPrefix(0), Bytes{0}}), 0},
      {"input ends inside the value",
       concat({Bytes{3}, lengthPrefix(static_cast<uint32_t>(s.size())), bytesOf(s), lengthPrefix(1), bytesOf("a"),
               lengthPrefix(10), bytesOf("short")}),
       0},
      {"service length 1,048,577", concat({Bytes{1}, lengthPrefix(1'048'577), bytesOf("never read"), next}),
       10 + next.size()},
      {"value length 1,048,577",
       concat({Bytes{2}, lengthPrefix(static_cast<uint32_t>(s.size())), bytesOf(s), lengthPrefix(0),
               lengthPrefix(1'048'577), bytesOf("never read")}),
       10},
      {"service not UTF-8", concat({request(1, s + "\xC0\xAF", "a"), next}), next.size()},
      {"account not UTF-8", concat({request(1, s, "\xF4\x90\x80\x80"), next}), next.size()},
      {"service not UTF-8 and opcode 9", concat({request(9, "\xFF", "a"), next}), next.size()},
      {"account not UTF-8 and opcode 0 outside the namespace", concat({request(0, "org.elsewhere", "\x80"), next}),
       next.size()},
      {"opcode 0 inside the namespace", concat({request(0, s, "a"), next}), next.size()},
      {"opcode 5 inside the namespace", concat({request(5, s, "a"), next}), next.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = ready();
    session->send(c.input);
    SessionEnd end = session->finish();
    EXPECT_EQ(end.output, malformed) << hex(end.output);
    EXPECT_EQ(end.summary, "exit=0 unread=" + std::to_string(c.unread) + " stray=0");
  }
}

TEST_F(BrokerProcess, PipelinedRequestsAreAnsweredInOrderWhateverTheHostSetOnTheSocket) {
  const std::string s = service();
  const std::vector<std::pair<Bytes, Bytes>> exchanges = {
      {request(2, s, "alice", "first"), ok},
      {request(1, s, "alice"), replyFrame(0, "first")},
      {request(1, "org.elsewhere", "alice"), outside},
      {request(3, s, "alice", "again"), duplicateItem},
      {request(4, s, "alice"), ok},
      {request(1, s, "alice"), missingItem},
  };
  for (const char* mode : {"socket", "peek-offset"}) {
    SCOPED_TRACE(mode);
    BrokerSession session(host(), broker(), mode);
    EXPECT_EQ(session.nextReply(), readyFrame);
    Bytes all;
    for (const auto& exchange : exchanges) all.insert(all.end(), exchange.first.begin(), exchange.first.end());
    session.send(all);
    for (const auto& exchange : exchanges) {
      const Bytes got = session.nextReply();
      EXPECT_EQ(got, exchange.second) << hex(got);
    }
    SessionEnd end = session.finish();
    EXPECT_EQ(end.output, Bytes{}) << hex(end.output);
    EXPECT_EQ(end.summary, clean);
  }
}

TEST_F(BrokerProcess, APeerThatHasGoneEndsTheBrokerWithStatus0) {
  BrokerSession session(host(), broker(), "hangup");
  EXPECT_EQ(session.nextReply(), readyFrame);
  session.send(request(1, "org.elsewhere", "a"));
  SessionEnd end = session.finish();
  EXPECT_EQ(end.output, Bytes{});
  EXPECT_EQ(end.summary, clean);
}

TEST_F(BrokerProcess, TheSigningIdentifierOfThePeerIsItsNamespace) {
  const fs::path other = SigningKit::shared().signedCopy(BROKER_TEST_HOST_PATH, "host-other-identifier",
                                                         "--identifier org.example.other {A}");
  BrokerSession session(other, broker());
  EXPECT_EQ(session.nextReply(), readyFrame);
  EXPECT_EQ(ask(session, request(1, service(), "a")), outside);
  EXPECT_EQ(ask(session, request(1, "org.example.other." + std::to_string(getpid()), "a")), missingItem);
  EXPECT_EQ(session.finish().summary, clean);
}

TEST_F(BrokerProcess, StartUpRefusesWithTheStatusOfTheFailedCheck) {
  SigningKit& kit = SigningKit::shared();
  struct Case {
    const char* name;
    fs::path broker;
    fs::path host;
    const char* mode;
    Bytes output;
  };
  const std::vector<Case> cases = {
      {"broker unsigned", kit.signedCopy(QUOR_KEYCHAIN_PATH, "broker-unsigned", ""), host(), "socket", replyFrame(1)},
      {"broker signed ad hoc", kit.signedCopy(QUOR_KEYCHAIN_PATH, "broker-adhoc", "--identifier org.quor.keychain --adhoc"),
       host(), "socket", replyFrame(1)},
      {"broker with a team identifier",
       kit.signedCopy(QUOR_KEYCHAIN_PATH, "broker-team", "--identifier org.quor.keychain --team-id QUORTEAM01 {A}"),
       host(), "socket", replyFrame(5)},
      {"peer unsigned", broker(), kit.signedCopy(BROKER_TEST_HOST_PATH, "host-unsigned", ""), "socket", replyFrame(2)},
      {"peer signed ad hoc", broker(),
       kit.signedCopy(BROKER_TEST_HOST_PATH, "host-adhoc", std::string("--identifier ") + hostIdentifier + " --adhoc"),
       "socket", replyFrame(2)},
      {"peer signed by another leaf of the same authority", broker(),
       kit.signedCopy(BROKER_TEST_HOST_PATH, "host-b", std::string("--identifier ") + hostIdentifier + " {B}"),
       "socket", replyFrame(2)},
      {"descriptor 0 a pipe", broker(), host(), "pipe", replyFrame(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerSession session(c.host, c.broker, c.mode);
    // Even a request already waiting is never read.
    if (std::string(c.mode) == "socket") session.send(request(1, service(), "a"));
    SessionEnd end = session.finish();
    EXPECT_EQ(end.output, c.output) << hex(end.output);
    const std::string unread = std::string(c.mode) == "socket" ? std::to_string(request(1, service(), "a").size()) : "0";
    EXPECT_EQ(end.summary, "exit=0 unread=" + unread + " stray=0");
  }
}

TEST_F(BrokerProcess, ALeafHashBeginningWithAZeroByteKeepsItsLeadingZeros) {
  SigningKit& kit = SigningKit::shared();
  const std::string hash = kit.makeLeafWithLeadingZeroHash();
  ASSERT_EQ(hash.substr(0, 2), "00") << hash;
  ASSERT_EQ(hash.size(), 40u);
  const fs::path zeroBroker = kit.signedCopy(QUOR_KEYCHAIN_PATH, "broker-z", "--identifier org.quor.keychain {Z}");
  const fs::path zeroHost =
      kit.signedCopy(BROKER_TEST_HOST_PATH, "host-z", std::string("--identifier ") + hostIdentifier + " {Z}");
  BrokerSession session(zeroHost, zeroBroker);
  EXPECT_EQ(session.nextReply(), readyFrame);
  EXPECT_EQ(ask(session, request(1, service(), "nobody")), missingItem);
  EXPECT_EQ(session.finish().summary, clean);

  // And a host of leaf A is still refused by this broker.
  BrokerSession other(host(), zeroBroker);
  EXPECT_EQ(other.finish().output, replyFrame(2));
}

TEST_F(BrokerProcess, ATamperedPeerIsRefused) {
  const fs::path tampered = SigningKit::shared().signedCopy(
      BROKER_TEST_HOST_PATH, "host-tampered", std::string("--identifier ") + hostIdentifier + " {A}");
  {
    // Change one letter of the program's own text: it still runs, but its
    // signature no longer matches.
    std::ifstream in(tampered, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find("usage: broker_test_host");
    ASSERT_NE(at, std::string::npos);
    std::fstream out(tampered, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(at));
    out.put('U');
  }
  BrokerSession session(tampered, broker());
  SessionEnd end = session.finish();
  EXPECT_EQ(end.output, replyFrame(2)) << hex(end.output);
  EXPECT_EQ(end.summary, clean);
}

// The peer must be the signed program itself, as it runs: the process that
// holds the other end of the socket, not traced, running no code but its own,
// code signed with the same certificate and the system's libraries.
TEST_F(BrokerProcess, OnlyAnUninjectedSignedPeerHoldingTheSocketIsServed) {
  SigningKit& kit = SigningKit::shared();
  const fs::path unsignedLibrary = kit.signedCopy(BROKER_PRELOAD_LIBRARY_PATH, "libpreload-unsigned.so", "");
  const fs::path libraryOfA =
      kit.signedCopy(BROKER_PRELOAD_LIBRARY_PATH, "libpreload-a.so", "--identifier org.quor.preload {A}");
  const fs::path libraryOfB =
      kit.signedCopy(BROKER_PRELOAD_LIBRARY_PATH, "libpreload-b.so", "--identifier org.quor.preload {B}");
  // Sanitizer runtimes would object to a preloaded library coming first, and
  // the leak checker cannot stop a process that is already traced.
  const std::string sanitizerOptions = "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0";
  struct Case {
    const char* name;
    const char* mode;
    std::string preload;  // empty: none
    bool served;
  };
  const std::vector<Case> cases = {
      {"the creator executed a signed program and holds no end of the socket", "exec-after-create", "", false},
      {"the creator was reaped, a signed program took its pid, the pidfd query fails with EINVAL", "recycled-pid", "",
       false},
      {"a traced host", "traced", "", false},
      {"a host with an unsigned library preloaded from a temporary folder", "socket", unsignedLibrary.string(), false},
      {"a host with a preloaded library signed by another leaf", "socket", libraryOfB.string(), false},
      {"a host with a preloaded library signed with the broker's certificate", "socket", libraryOfA.string(), true},
      {"the creator hands its end over after the ready frame and exits", "handover", "", true},
  };
  const Bytes probe = request(1, service(), "nobody");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment = {sanitizerOptions};
    if (!c.preload.empty()) environment.push_back("LD_PRELOAD=" + c.preload);
    BrokerSession session(host(), broker(), c.mode, environment);
    if (c.served) {
      EXPECT_EQ(session.nextReply(), readyFrame);
      EXPECT_EQ(ask(session, probe), missingItem);
      SessionEnd end = session.finish();
      EXPECT_EQ(end.output, Bytes{}) << hex(end.output);
      EXPECT_EQ(end.summary, clean);
    } else {
      session.send(probe);
      SessionEnd end = session.finish();
      EXPECT_EQ(end.output, replyFrame(2)) << hex(end.output);
      EXPECT_EQ(end.summary, "exit=0 unread=" + std::to_string(probe.size()) + " stray=0");
    }
  }
}

// Ways for an unsigned program to be served through a signed host that it
// starts or passes itself off as. Each must end with status 2 before any
// request is read.
TEST_F(BrokerProcess, AnUnsignedProgramIsNotServedThroughASignedHost) {
  SigningKit& kit = SigningKit::shared();
  const fs::path attacker = kit.signedCopy(BROKER_TEST_HOST_PATH, "attacker-unsigned", "");
  struct Case {
    const char* name;
    fs::path program;
    const char* mode;
    std::vector<std::string> environment;
  };
  const std::vector<Case> cases = {
      {"an unsigned child keeps the peer's end that the signed host inherited", attacker, "inherited-end",
       {"BROKER_SIGNED_HOST=" + host().string()}},
      {"the unsigned child keeps that end only in a thread with a descriptor table of its own", attacker,
       "inherited-end-in-thread", {"BROKER_SIGNED_HOST=" + host().string()}},
      {"the signed host entered a user namespace of its own", host(), "own-user-namespace", {}},
      {"an unsigned sibling rewrote the signed host's code through /proc/PID/mem before it started the broker",
       attacker, "mem-patched", {"BROKER_SIGNED_HOST=" + host().string()}},
  };
  const Bytes probe = request(1, service(), "nobody");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerSession session(c.program, broker(), c.mode, c.environment);
    session.send(probe);
    SessionEnd end = session.finish();
    if (end.summary.starts_with("no user namespace")) {
      std::cout << "[ SKIPPED ROW ] " << c.name << ": " << end.summary << "\n";
      continue;
    }
    EXPECT_EQ(end.output, replyFrame(2)) << hex(end.output);
    EXPECT_EQ(end.summary, "exit=0 unread=" + std::to_string(probe.size()) + " stray=0");
  }
}

// An unsigned program unmaps its own executable and points its executable
// link at the signed host's file, then runs only C library code. It reports
// what its link names and the broker's first frame.
TEST_F(BrokerProcess, AnExecutableLinkPointedAtASignedHostIsRefused) {
  const fs::path signedHost = host();
  const fs::path attacker = SigningKit::shared().signedCopy(BROKER_EXE_LINK_ATTACKER_PATH, "exe-link-attacker", "");
  std::vector<std::string> skipped;
  for (const char* mode : {"new-namespace", "same-namespace"}) {
    SCOPED_TRACE(mode);
    test_support::ChildProcess child(attacker.string(), {.arguments = {mode, signedHost.string(), broker().string()}, .standardInput = std::nullopt});
    const std::optional<Ended> ended = runToEnd(child);
    ASSERT_TRUE(ended.has_value()) << "the attacker did not finish";
    if (ended->status == test_support::ExitStatus{true, 77}) {
      skipped.push_back(std::string(mode) + ": " + child.standardError());
      continue;
    }
    EXPECT_EQ(ended->status, (test_support::ExitStatus{true, 0})) << child.standardError();
    const Bytes refused = replyFrame(2);
    EXPECT_EQ(ended->output, signedHost.string() + std::string(refused.begin(), refused.end()))
        << hex(bytesOf(ended->output));
  }
  if (skipped.size() == 2) GTEST_SKIP() << skipped[0] << skipped[1];
  for (const std::string& why : skipped) std::cout << "[ SKIPPED ROW ] " << why;
}

// A broker started inside a user namespace that an unprivileged user made:
// where the user is root, files the user copied look like the system's and
// any process may hold every capability, so nothing there is trusted. A
// desktop sandbox (bubblewrap: the user's own id, no root, no capabilities,
// the system's folders bound read-only) is still served.
TEST_F(BrokerProcess, NoTrustComesFromANamespaceTheUserMade) {
  SigningKit& kit = SigningKit::shared();
  // Copies the unprivileged user may read; copying keeps the signatures.
  // Every file of `folder` goes into the namespace, so the script that makes
  // it is copied to a folder of its own: neither is run from the checkout,
  // whose parent folders that user may not pass through.
  const test_support::ScratchFolder scratch("quor-namespace");
  const fs::path& folder = scratch.path();
  scratch.openToEveryone();
  scratch.copyIn(broker(), "quor-keychain");
  scratch.copyIn(host(), "host");
  scratch.copyIn(kit.signedCopy(BROKER_PRELOAD_LIBRARY_PATH, "libpreload-unsigned.so", ""), "libpreload.so");
  scratch.copyIn(kit.signedCopy(BROKER_EXE_LINK_ATTACKER_PATH, "exe-link-attacker", ""), "attacker");
  const test_support::ScratchFolder scripts("quor-namespace-script");
  scripts.openToEveryone();
  const fs::path script = scripts.copyIn(IN_USER_NAMESPACE_SCRIPT, "in_user_namespace.sh");
  const Bytes refused = replyFrame(2);
  struct Row {
    const char* name;
    const char* kind;
    std::vector<std::string> environment;
    std::vector<std::string> command;
    std::string output;
  };
  const std::vector<Row> rows = {
      {"the user is root: a signed host with an unsigned library in the namespace's own library folder",
       "own-root", {"NAMESPACE_PRELOAD=libpreload.so"}, {"host", "socket", "@quor-keychain"},
       std::string(refused.begin(), refused.end())},
      {"the user is root: an unsigned program maps the signed host executable and points its link at it",
       "own-root", {}, {"attacker", "same-namespace-mapped", "@host", "@quor-keychain"},
       "/bin/host" + std::string(refused.begin(), refused.end())},
      {"a bubblewrap sandbox: a signed host", "sandbox", {}, {"host", "socket", "@quor-keychain"},
       std::string(readyFrame.begin(), readyFrame.end())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments = {row.kind, folder.string()};
    arguments.insert(arguments.end(), row.command.begin(), row.command.end());
    // Sanitizer runtimes would object to a preloaded library coming first.
    std::vector<std::string> environment = row.environment;
    environment.push_back("ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0");
    test_support::ChildProcess child(script.string(), {.arguments = arguments, .standardInput = std::nullopt},
                                     environment);
    const std::optional<Ended> ended = runToEnd(child);
    ASSERT_TRUE(ended.has_value()) << "no end of output";
    if (ended->status == test_support::ExitStatus{true, 77}) {
      std::cout << "[ SKIPPED ROW ] " << row.name << ": " << child.standardError();
      continue;
    }
    EXPECT_EQ(ended->output, row.output) << hex(bytesOf(ended->output)) << "\n" << child.standardError();
  }
}

// A signed host that starts many brokers at once from several threads: each
// child it forks holds, until its exec, a copy of every peer end the host has
// made so far. Such copies are no other holder: every broker is served. (The
// unsigned child that keeps the end, above, is still refused.)
TEST(BrokerStartedTogether, EveryBrokerAHostStartsAtOnceIsServed) {
  ASSERT_TRUE(SigningKit::shared().ready());
  constexpr int kBrokers = 20, kThreads = 4, kRounds = 10;
  std::string expected;
  for (int i = 0; i < kBrokers; ++i) expected += i == 0 ? "0" : " 0";
  const fs::path signedHost = host();
  const fs::path signedBroker = broker();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_support::ChildProcess child(
        signedHost.string(),
        {.arguments = {"many", signedBroker.string(), std::to_string(kBrokers), std::to_string(kThreads)},
         .standardInput = std::nullopt});
    child.closeStdin();
    const std::optional<std::string> line = child.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value()) << child.standardError();
    EXPECT_EQ(*line, expected);
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), (test_support::ExitStatus{true, 0}));
  }
}

}  // namespace
