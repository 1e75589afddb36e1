// The keyring daemon killed while it writes the keyring file for a broker's
// write, and a new daemon (unlocked, or locked) taking the Secret Service name
// before the broker asks again. Whatever the moment, the broker's status must
// be true of what the keyring holds afterwards, and no key may show an item
// whose value was never stored. gnome-keyring writes each change as a new
// file renamed over the keyring; the test kills the daemon the moment the
// n-th such file is created (the writes before it are on disk, that one is
// not) or renamed into place (that one is on disk, its answer maybe not
// sent). The broker is stopped from just before the kill until the new
// daemon serves, so that it meets the successor, not bus activation.
// Runs in a private keyring session of its own (see CMakeLists.txt).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/broker/broker_session.h"
#include "tests/broker/frames.h"
#include "tests/broker/keyring_broker_fixture.h"
#include "tests/broker/private_keyring.h"

namespace {

using namespace broker_test;

constexpr int32_t kSuccess = 0, kItemNotFound = -25300, kLocked = -25308, kNotAvailable = -25291;
const std::string kHostIdentifier = "com.example.death";

enum class Moment { beforeWrite, afterWrite };
enum class Successor { unlocked, locked };

// Kills the keyring daemon at the chosen write of the keyring file, once
// armed, and brings up the successor with the broker stopped meanwhile.
class Killer {
 public:
  Killer(Moment moment, int write, Successor successor, pid_t broker)
      : moment_(moment),
        write_(write),
        successor_(successor),
        broker_(broker),
        daemon_(keyringDaemon()),
        watch_(IN_CREATE | IN_MOVED_TO) {
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (!watch_.watching() || stop_ < 0 || daemon_ <= 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~Killer() {
    const uint64_t one = 1;
    if (stop_ >= 0) (void)!write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (stop_ >= 0) close(stop_);
  }
  Killer(const Killer&) = delete;
  Killer& operator=(const Killer&) = delete;

  bool armed() const { return thread_.joinable(); }
  // Whether the daemon was killed, and the successor came up.
  bool fired() const { return fired_; }
  bool successorServing() const { return serving_; }

 private:
  void run() {
    int seen = 0;
    for (;;) {
      pollfd fds[2] = {{watch_.descriptor(), POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      for (const KeyringFileWatch::Event& event : watch_.take()) {
        const bool counted = moment_ == Moment::beforeWrite ? KeyringFileWatch::startsWrite(event)
                                                            : KeyringFileWatch::finishesWrite(event);
        if (counted && ++seen == write_) {
          kill(broker_, SIGSTOP);
          kill(daemon_, SIGKILL);
          fired_ = true;
          const std::string command =
              std::string(RESTART_KEYRING_SCRIPT) + (successor_ == Successor::locked ? " --locked" : "");
          serving_ = std::system(command.c_str()) == 0;
          kill(broker_, SIGCONT);
          return;
        }
      }
    }
  }

  Moment moment_;
  int write_;
  Successor successor_;
  pid_t broker_;
  pid_t daemon_;
  KeyringFileWatch watch_;
  int stop_ = -1;
  std::thread thread_;
  std::atomic<bool> fired_ = false, serving_ = false;
};

class KeyringDeath : public KeyringBrokerTest {
 protected:
  KeyringDeath() : KeyringBrokerTest(kHostIdentifier, "death-host") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KeyringBrokerTest::SetUp());
    session_ = &startSession();
    ASSERT_EQ(session_->nextReply(), replyFrame(0));
    brokerPid_ = processRunning(broker_);
    ASSERT_GT(brokerPid_, 0);
  }

  int32_t ask(const Bytes& request) {
    session_->send(request);
    const Bytes reply = session_->nextReply();
    EXPECT_EQ(reply.size(), 8u) << hex(reply);
    return statusOf(reply);
  }

  BrokerSession* session_ = nullptr;
  pid_t brokerPid_ = -1;
};

struct Row {
  const char* name;
  bool store;  // update-or-add over an existing item; otherwise an add of a new key
  Moment moment;
  int write;
  Successor successor;
};

std::string describe(const Row& row) {
  return std::string(row.name) + (row.moment == Moment::beforeWrite ? ", killed before write " : ", killed after write ") +
         std::to_string(row.write) + (row.successor == Successor::locked ? ", locked successor" : ", unlocked successor");
}

TEST_F(KeyringDeath, StatusesAreTrueAndNoKeyShowsAnUnstoredValue) {
  std::vector<Row> rows;
  for (Successor successor : {Successor::unlocked, Successor::locked}) {
    for (int write = 1; write <= 3; ++write) rows.push_back({"add of a new key", false, Moment::beforeWrite, write, successor});
    for (int write = 2; write <= 3; ++write) rows.push_back({"add of a new key", false, Moment::afterWrite, write, successor});
    rows.push_back({"store over a stored value", true, Moment::beforeWrite, 1, successor});
    rows.push_back({"store over a stored value", true, Moment::afterWrite, 1, successor});
  }
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(describe(row));
    const std::string service = kHostIdentifier + ".death." + std::to_string(getpid()) + "." + std::to_string(number++);
    const std::string before = "the value before, " + service, after = "the value written, " + service;
    if (row.store) {
      ASSERT_EQ(ask(request(2, service, "alice", before)), kSuccess);
    }

    int32_t status = INT32_MIN;
    bool fired = false;
    {
      Killer killer(row.moment, row.write, row.successor, brokerPid_);
      ASSERT_TRUE(killer.armed());
      status = ask(request(row.store ? 2 : 3, service, "alice", after));
      fired = killer.fired();
      std::cout << describe(row) << ": " << (fired ? "killed" : "not killed") << ", status " << status << "\n";
      if (fired) {
        ASSERT_TRUE(killer.successorServing());
      }
    }
    // A locked successor is replaced by an unlocked one to see what it holds.
    if (fired && row.successor == Successor::locked) {
      ASSERT_EQ(std::system(RESTART_KEYRING_SCRIPT), 0);
    }
    // The daemon may have changed since the last read: a fresh connection.
    forgetKeyringConnection();
    const std::vector<std::string> held = keyringValues(service, "alice");
    const std::vector<std::string> none, old{before}, written{after};
    switch (status) {
      case kSuccess:
        EXPECT_EQ(held, written);
        break;
      case kNotAvailable:  // the outcome could not be known: either is true
        EXPECT_TRUE(held == written || held == (row.store ? old : none)) << testing::PrintToString(held);
        break;
      case kLocked:  // nothing written
        EXPECT_EQ(row.successor, Successor::locked);
        EXPECT_EQ(held, row.store ? old : none);
        break;
      default:
        ADD_FAILURE() << "status " << status << ", the keyring holds " << testing::PrintToString(held);
    }
    // What the broker reads is what the keyring holds, never a value that
    // was not stored.
    session_->send(request(1, service, "alice"));
    const Bytes read = session_->nextReply();
    if (held.size() == 1) {
      EXPECT_EQ(read, replyFrame(0, held[0])) << hex(read);
    } else {
      EXPECT_EQ(held, none);
      EXPECT_EQ(read, replyFrame(kItemNotFound)) << hex(read);
    }
  }
}

}  // namespace
