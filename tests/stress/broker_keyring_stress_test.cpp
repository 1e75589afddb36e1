// A few hundred random requests through the real, signed quor-keychain under
// a signed host, against the private gnome-keyring, each reply compared byte
// for byte with what the std::map model predicts; a request that ends the
// session is followed by a fresh broker. Items live under a service prefix of
// this process alone, so the keyring's other items never meet the model.
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/broker/broker_session.h"
#include "tests/broker/frames.h"
#include "tests/broker/signing_kit.h"
#include "tests/stress/broker_model.h"
#include "tests/stress/stress_seed.h"

namespace {

using namespace broker_test;

constexpr int kRequests = 400;
const std::string kHostIdentifier = "org.quor.stress";
const Bytes kReadyFrame(8, 0);

std::unique_ptr<BrokerSession> startSession() {
  static const auto broker =
      SigningKit::shared().signedCopy(QUOR_KEYCHAIN_PATH, "quor-keychain", "--identifier org.quor.keychain {A}");
  static const auto host = SigningKit::shared().signedCopy(BROKER_TEST_HOST_PATH, "stress-host",
                                                           "--identifier " + kHostIdentifier + " {A}");
  auto session = std::make_unique<BrokerSession>(host, broker);
  EXPECT_EQ(hex(session->nextReply()), hex(kReadyFrame));
  return session;
}

TEST(BrokerKeyringStress, RandomRequestsThroughTheSignedBrokerMatchAMapModel) {
  ASSERT_TRUE(SigningKit::shared().ready());
  const uint64_t seed = stress::stressSeed();
  const std::string prefix = kHostIdentifier + "." + std::to_string(getpid()) + ".";
  stress::RequestGenerator generator(seed, kHostIdentifier, prefix);
  stress::BrokerModel model(kHostIdentifier);

  auto session = startSession();
  int sessions = 1;
  for (int n = 0; n < kRequests; ++n) {
    const stress::Request request = generator.next();
    const stress::Prediction predicted = model.apply(request);
    SCOPED_TRACE("request " + std::to_string(n) + " (seed " + std::to_string(seed) + "): " + stress::describe(request));
    session->send(broker_test::request(request.opcode, request.service, request.account, request.value));
    ASSERT_EQ(hex(session->nextReply()), hex(stress::replyBytes(predicted)));
    if (predicted.endsSession) {
      const SessionEnd end = session->finish();
      EXPECT_EQ(end.summary, "exit=0 unread=0 stray=0");
      session = startSession();
      ++sessions;
    }
  }

  // Nothing lost: every item the model holds reads back, then is deleted, so
  // the keyring is left as it was found.
  for (const auto& [key, value] : model.items()) {
    SCOPED_TRACE(key.first + " / " + key.second);
    session->send(broker_test::request(1, key.first, key.second));
    EXPECT_EQ(hex(session->nextReply()), hex(replyFrame(0, value)));
    session->send(broker_test::request(4, key.first, key.second));
    EXPECT_EQ(hex(session->nextReply()), hex(replyFrame(0)));
  }
  EXPECT_EQ(session->finish().summary, "exit=0 unread=0 stray=0");
  std::printf("%d requests in %d sessions; %zu items checked at the end\n", kRequests, sessions, model.itemCount());
}

}  // namespace
