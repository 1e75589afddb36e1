// A fixture for process tests of the real quor-keychain against the keyring
// of a private keyring session of the test's own (the test runs under
// tests/support/with_private_keyring.sh, see CMakeLists.txt), for tests that
// steer that keyring's daemon: stop it, kill it, replace it.
//
// SetUp() makes signed copies of the broker (as org.quor.keychain) and of the
// test host (as the identifier given, both with the same certificate), so
// the host's items are those whose service begins with that identifier and
// ".". startSession() starts the broker under the host; TearDown() ends
// every session started so and expects each to end cleanly: exit 0, every
// request byte read, nothing on stdout or stderr beyond the replies.
// The keyring itself is read through tests/broker/private_keyring.h.
//
// QUOR_KEYCHAIN_PATH, QUOR_CODESIGN_PATH and BROKER_TEST_HOST_PATH name the
// programs. Thread-safety: gtest's test thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/broker/broker_session.h"

namespace broker_test {

class KeyringBrokerTest : public ::testing::Test {
 protected:
  // `hostIdentifier` signs the host's copy, named `hostName` in the signing
  // kit's folder.
  KeyringBrokerTest(std::string hostIdentifier, std::string hostName);

  void SetUp() override;
  void TearDown() override;

  // A new session of the broker under the host; the test reads its ready
  // frame. It lives until TearDown().
  BrokerSession& startSession();

  const std::string hostIdentifier_;
  std::filesystem::path broker_, host_;
  std::vector<std::unique_ptr<BrokerSession>> sessions_;

 private:
  const std::string hostName_;
};

}  // namespace broker_test
