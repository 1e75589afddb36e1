/*
 * Prepares signed programs before a test and checks afterwards how its sessions ended. SetUp()
 * fills the two paths that startSession() passes on, so sessions can start only once it has
 * succeeded.
 */
#include "tests/broker/keyring_broker_fixture.h"

#include <utility>

#include "tests/broker/signing_kit.h"

namespace broker_test {

KeyringBrokerTest::KeyringBrokerTest(std::string hostIdentifier, std::string hostName)
    : hostIdentifier_(std::move(hostIdentifier)), hostName_(std::move(hostName)) {}

void KeyringBrokerTest::SetUp() {
  ASSERT_TRUE(SigningKit::shared().ready());
  broker_ = SigningKit::shared().signedCopy(QUOR_KEYCHAIN_PATH, "quor-keychain", "--identifier org.quor.keychain {A}");
  host_ = SigningKit::shared().signedCopy(BROKER_TEST_HOST_PATH, hostName_, "--identifier " + hostIdentifier_ + " {A}");
}

void KeyringBrokerTest::TearDown() {
  for (auto& session : sessions_) EXPECT_EQ(session->finish().summary, "exit=0 unread=0 stray=0");
}

BrokerSession& KeyringBrokerTest::startSession() {
  // Holding sessions by pointer keeps references returned earlier valid when the vector grows.
  sessions_.push_back(std::make_unique<BrokerSession>(host_, broker_));
  return *sessions_.back();
}

}  // namespace broker_test
