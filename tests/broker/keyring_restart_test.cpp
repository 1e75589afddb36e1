// A running broker outlives a restart of the keyring daemon: the next request
// after the restart is served by the new daemon. Runs in a private keyring
// session of its own (see CMakeLists.txt), since it stops that session's daemon.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/broker/broker_session.h"
#include "tests/broker/frames.h"
#include "tests/broker/signing_kit.h"

namespace {

using namespace broker_test;

// Keeps one session open across the restart, so the broker that stored the value is the same
// process that must then reach the new daemon. The value stored beforehand also shows that the new
// daemon has loaded what the old one saved.
TEST(KeyringRestart, ARunningBrokerServesTheRestartedDaemon) {
  SigningKit& kit = SigningKit::shared();
  ASSERT_TRUE(kit.ready());
  const auto broker = kit.signedCopy(QUOR_KEYCHAIN_PATH, "quor-keychain", "--identifier org.quor.keychain {A}");
  const auto host = kit.signedCopy(BROKER_TEST_HOST_PATH, "host", "--identifier com.example.notes {A}");
  // The service starts with the host's signing identifier and a dot, which makes the item the
  // host's own; the pid keeps runs apart.
  const std::string service = "com.example.notes.restart." + std::to_string(getpid());

  BrokerSession session(host, broker);
  // The ready frame has to be taken first, or each later reply would be compared one frame late.
  EXPECT_EQ(session.nextReply(), replyFrame(0));
  session.send(request(2, service, "alice", "kept across the restart"));
  EXPECT_EQ(session.nextReply(), replyFrame(0));

  ASSERT_EQ(std::system(RESTART_KEYRING_SCRIPT), 0);

  struct Step {
    const char* name;
    Bytes request;
    Bytes reply;
  };
  // The order matters, as each step builds on the state left by those before it. The refused add
  // (-25299) must find the item from before the restart, and the final read gives -25300 only
  // because alice was deleted two steps earlier.
  const std::vector<Step> steps = {
      {"read", request(1, service, "alice"), replyFrame(0, "kept across the restart")},
      {"add of the existing item", request(3, service, "alice", "again"), replyFrame(-25299)},
      {"add of a new item", request(3, service, "bob", "new"), replyFrame(0)},
      {"update", request(2, service, "alice", "replaced"), replyFrame(0)},
      {"read replaced", request(1, service, "alice"), replyFrame(0, "replaced")},
      {"delete", request(4, service, "alice"), replyFrame(0)},
      {"delete the other", request(4, service, "bob"), replyFrame(0)},
      {"read deleted", request(1, service, "alice"), replyFrame(-25300)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    session.send(step.request);
    const Bytes got = session.nextReply();
    EXPECT_EQ(got, step.reply) << hex(got);
  }
  const SessionEnd end = session.finish();
  EXPECT_EQ(end.output, Bytes{}) << hex(end.output);
  EXPECT_EQ(end.summary, "exit=0 unread=0 stray=0");
}

}  // namespace
