// Many brokers on one keyring, with 1 MiB values: every status a broker
// answers must be true of what the keyring holds afterwards, whatever the
// timing. Adds, stores and deletes of one key race each other across brokers,
// and the keyring daemon is stopped for longer than the D-Bus default call
// timeout (25 s) while writes wait on it. The keyring is read back directly
// through libsecret, so that duplicates the broker would never show count too.
// Runs in a private keyring session of its own (see CMakeLists.txt), since it
// stops that session's daemon.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/broker/broker_session.h"
#include "tests/broker/frames.h"
#include "tests/broker/keyring_broker_fixture.h"
#include "tests/broker/private_keyring.h"
#include "tests/broker/signing_kit.h"

namespace {

using namespace broker_test;

constexpr size_t kValueSize = 1 << 20;
constexpr int32_t kSuccess = 0, kDuplicateItem = -25299, kItemNotFound = -25300, kInternalComponent = -2070;
const std::string kHostIdentifier = "com.example.load";

// A 1 MiB value of its own for each writer.
std::string valueOf(int writer) {
  std::string value(kValueSize, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>((i * 7 + static_cast<size_t>(writer) * 13) % 251);
  return value;
}

// The keyring daemon stopped for as long as this lives, and let go on on
// every path out of the test.
class StalledKeyring {
 public:
  StalledKeyring() {
    const pid_t daemon = keyringDaemon();
    if (daemon <= 0) {
      ADD_FAILURE() << "no keyring daemon on the session bus";
      return;
    }
    if (kill(daemon, SIGSTOP) == 0) daemon_ = daemon;
  }
  ~StalledKeyring() {
    if (daemon_ > 0) kill(daemon_, SIGCONT);
  }
  StalledKeyring(const StalledKeyring&) = delete;
  StalledKeyring& operator=(const StalledKeyring&) = delete;
  bool stopped() const { return daemon_ > 0; }

 private:
  pid_t daemon_ = -1;
};

// Stops a broker the moment the keyring daemon starts writing its keyring
// file for the first time after arming (gnome-keyring writes each change as
// a new file renamed into place): the broker is then waiting for the answer
// to the call that made that write. Let go on every path out of the test.
class HeldBroker {
 public:
  explicit HeldBroker(pid_t broker) : broker_(broker), watch_(IN_CREATE) {
    if (!watch_.watching()) ADD_FAILURE() << "cannot watch the keyring folder";
  }
  ~HeldBroker() { release(); }
  HeldBroker(const HeldBroker&) = delete;
  HeldBroker& operator=(const HeldBroker&) = delete;

  // Waits (at most 60 s) for the first new keyring file, then stops the broker.
  bool holdAtNextWrite() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd watched = {watch_.descriptor(), POLLIN, 0};
      if (poll(&watched, 1, 100) <= 0) continue;
      for (const KeyringFileWatch::Event& event : watch_.take()) {
        if (KeyringFileWatch::startsWrite(event)) {
          held_ = kill(broker_, SIGSTOP) == 0;
          return held_;
        }
      }
    }
    return false;
  }
  void release() {
    if (held_) kill(broker_, SIGCONT);
    held_ = false;
  }

 private:
  pid_t broker_;
  KeyringFileWatch watch_;
  bool held_ = false;
};

class BrokerLoad : public KeyringBrokerTest {
 protected:
  BrokerLoad() : KeyringBrokerTest(kHostIdentifier, "load-host") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KeyringBrokerTest::SetUp());
    prefix_ = kHostIdentifier + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
              std::to_string(getpid()) + ".";
  }

  // `count` brokers, each past its ready frame and with its keyring
  // connection open (a read of a missing item), so that later requests meet
  // the daemon at once.
  void startBrokers(int count) {
    for (int i = 0; i < count; ++i) {
      BrokerSession& session = startSession();
      ASSERT_EQ(session.nextReply(), replyFrame(0));
      session.send(request(1, prefix_ + "warm-up", "nobody"));
      ASSERT_EQ(session.nextReply(), replyFrame(kItemNotFound));
    }
  }

  // Sends each broker its request before reading any reply, so that all of
  // them reach the keyring together; the statuses in broker order.
  std::vector<int32_t> race(const std::vector<Bytes>& requests) {
    for (size_t i = 0; i < requests.size(); ++i) sessions_[i]->send(requests[i]);
    return collect(requests.size());
  }
  std::vector<int32_t> collect(size_t count) {
    std::vector<int32_t> statuses;
    for (size_t i = 0; i < count; ++i) {
      const Bytes reply = sessions_[i]->nextReply();
      EXPECT_EQ(reply.size(), 8u) << "broker " << i << ": " << hex(reply);
      statuses.push_back(statusOf(reply));
    }
    return statuses;
  }

  // The keyring is this test's own and goes with it, so nothing is cleaned up.
  std::string service(const std::string& name) { return prefix_ + name; }

  std::string prefix_;
};

int countOf(const std::vector<int32_t>& statuses, int32_t status) {
  return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
}

TEST_F(BrokerLoad, RacingWritersOfOneKeyGetTrueStatuses) {
  constexpr int kBrokers = 10;
  ASSERT_NO_FATAL_FAILURE(startBrokers(kBrokers));
  const std::string added = service("added"), stored = service("stored");
  std::vector<std::string> values;
  for (int i = 0; i < kBrokers; ++i) values.push_back(valueOf(i));
  auto everyBroker = [&](uint8_t opcode, const std::string& target, bool withValue) {
    std::vector<Bytes> requests;
    for (int i = 0; i < kBrokers; ++i) requests.push_back(request(opcode, target, "shared", withValue ? values[i] : ""));
    return requests;
  };

  // Every broker adds the same new key: exactly one add succeeds, the others
  // meet the duplicate, and the keyring holds that one broker's value once.
  {
    const std::vector<int32_t> statuses = race(everyBroker(3, added, true));
    EXPECT_EQ(countOf(statuses, kSuccess), 1) << testing::PrintToString(statuses);
    EXPECT_EQ(countOf(statuses, kDuplicateItem), kBrokers - 1) << testing::PrintToString(statuses);
    const auto winner = std::find(statuses.begin(), statuses.end(), kSuccess) - statuses.begin();
    const std::vector<std::string> held = keyringValues(added, "shared");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(winner < kBrokers && held[0] == values[static_cast<size_t>(winner)]);
  }
  // Every broker stores (update-or-add) a key none holds yet: every store
  // succeeds, and one item remains, holding one of the stored values.
  {
    const std::vector<int32_t> statuses = race(everyBroker(2, stored, true));
    EXPECT_EQ(countOf(statuses, kSuccess), kBrokers) << testing::PrintToString(statuses);
    const std::vector<std::string> held = keyringValues(stored, "shared");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(std::find(values.begin(), values.end(), held[0]), values.end());
  }
  // Every broker deletes both keys: each key's delete succeeds once, every
  // other broker finds nothing to delete, and nothing is left.
  for (const std::string& target : {added, stored}) {
    SCOPED_TRACE(target);
    const std::vector<int32_t> statuses = race(everyBroker(4, target, false));
    EXPECT_EQ(countOf(statuses, kSuccess), 1) << testing::PrintToString(statuses);
    EXPECT_EQ(countOf(statuses, kItemNotFound), kBrokers - 1) << testing::PrintToString(statuses);
    EXPECT_EQ(keyringValues(target, "shared").size(), 0u);
  }
}

// One broker is stopped while its add of a new key makes its item (before
// the item takes the key); a second broker adds the same key meanwhile. The
// held add was made first, so it must stand: the second waits for it, and
// gives up without writing anything when the first does not move at all.
TEST_F(BrokerLoad, AnAddHeldUpAfterMakingItsItemKeepsItsPlace) {
  struct Row {
    const char* name;
    bool heldUntilTheOtherAnswers;  // otherwise let go after kHeldFor
    int32_t otherStatus;
  };
  // Longer than any fixed wait a broker might give an earlier add.
  constexpr auto kHeldFor = std::chrono::seconds(4);
  const std::vector<Row> rows = {
      {"held a few seconds", false, kDuplicateItem},
      {"held until the other add answers", true, kInternalComponent},
  };
  const std::filesystem::path heldBroker =
      SigningKit::shared().signedCopy(QUOR_KEYCHAIN_PATH, "quor-keychain-held", "--identifier org.quor.keychain {A}");
  BrokerSession first(host_, heldBroker), second(host_, broker_);
  ASSERT_EQ(first.nextReply(), replyFrame(0));
  ASSERT_EQ(second.nextReply(), replyFrame(0));
  const pid_t firstPid = processRunning(heldBroker);
  ASSERT_GT(firstPid, 0);
  const std::string firstValue = valueOf(1), secondValue = valueOf(2);
  // Whose values the keyring holds under `key` (or still adding), by name.
  auto holders = [&](const std::string& key, KeyringItems which) {
    std::vector<std::string> names;
    for (const std::string& value : keyringValues(key, "shared", which)) {
      names.push_back(value == firstValue ? "first" : value == secondValue ? "second" : "another value");
    }
    return names;
  };
  const std::vector<std::string> none, onlyFirst{"first"};

  int keys = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The first add is stopped while the keyring writes for it; on a busy
    // machine the stop may land only after that add took its key (then it
    // is let go and the row starts again with a new key).
    std::string key;
    std::optional<HeldBroker> hold;
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "the first add was never stopped before it took its key";
      key = service("held." + std::to_string(keys++));
      hold.emplace(firstPid);
      first.send(request(3, key, "shared", firstValue));
      ASSERT_TRUE(hold->holdAtNextWrite());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (holders(key, KeyringItems::pending).empty() && holders(key, KeyringItems::stored).empty() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (holders(key, KeyringItems::stored).empty()) break;
      hold->release();
      ASSERT_EQ(statusOf(first.nextReply()), kSuccess);
    }
    // The first item is in the keyring, not yet under the key.
    ASSERT_EQ(holders(key, KeyringItems::pending), onlyFirst);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    second.send(request(3, key, "shared", secondValue));
    int32_t secondStatus = INT32_MIN;
    if (row.heldUntilTheOtherAnswers) {
      secondStatus = statusOf(second.nextReply());
      hold->release();
    } else {
      // Both items made, the second add waiting, before the first is let go.
      while (keyringValues(key, "shared", KeyringItems::pending).size() < 2 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(keyringValues(key, "shared", KeyringItems::pending).size(), 2u);
      std::this_thread::sleep_for(kHeldFor);
      hold->release();
      secondStatus = statusOf(second.nextReply());
    }
    EXPECT_EQ(statusOf(first.nextReply()), kSuccess);
    EXPECT_EQ(secondStatus, row.otherStatus);
    EXPECT_EQ(holders(key, KeyringItems::stored), onlyFirst);
    EXPECT_EQ(holders(key, KeyringItems::pending), none);
  }
  EXPECT_EQ(first.finish().summary, "exit=0 unread=0 stray=0");
  EXPECT_EQ(second.finish().summary, "exit=0 unread=0 stray=0");
}

TEST_F(BrokerLoad, WritesWaitOutAKeyringStalledBeyondTheCallTimeout) {
  ASSERT_NO_FATAL_FAILURE(startBrokers(4));
  const std::string fresh = service("fresh"), kept = service("kept"), doomed = service("doomed");
  const std::string before = valueOf(100), after = valueOf(101), refused = valueOf(102), added = valueOf(103);
  sessions_[0]->send(request(2, kept, "shared", before));
  ASSERT_EQ(sessions_[0]->nextReply(), replyFrame(kSuccess));
  sessions_[0]->send(request(2, doomed, "shared", before));
  ASSERT_EQ(sessions_[0]->nextReply(), replyFrame(kSuccess));

  struct Row {
    const char* name;
    Bytes request;
    int32_t status;
  };
  const std::vector<Row> rows = {
      {"add of a new key", request(3, fresh, "shared", added), kSuccess},
      {"store over an existing key", request(2, kept, "shared", after), kSuccess},
      {"add of an existing key", request(3, kept, "shared", refused), kDuplicateItem},
      {"delete", request(4, doomed, "shared"), kSuccess},
  };
  {
    StalledKeyring stall;
    ASSERT_TRUE(stall.stopped());
    for (size_t i = 0; i < rows.size(); ++i) sessions_[i]->send(rows[i].request);
    // Longer than the 25 s a D-Bus call waits by default: the stall itself is
    // what this test is about, not a wait for something to happen.
    std::this_thread::sleep_for(std::chrono::seconds(27));
  }
  const std::vector<int32_t> statuses = collect(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(statuses[i], rows[i].status);
  }
  EXPECT_EQ(keyringValues(fresh, "shared"), std::vector<std::string>{added});
  EXPECT_EQ(keyringValues(kept, "shared"), std::vector<std::string>{after});
  EXPECT_EQ(keyringValues(doomed, "shared"), std::vector<std::string>{});
}

}  // namespace
