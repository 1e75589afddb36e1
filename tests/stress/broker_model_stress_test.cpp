// 10,000 random requests through the broker's real request loop over a
// socketpair, against the in-memory keychain, each reply compared byte for
// byte with what a plain std::map model predicts; then a thousand more, each
// written a byte at a time. A request that ends the session (status 4) is
// followed by a fresh session on the same keychain. The loop runs on its own
// thread (label "concurrent").
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/security/in_memory_keychain.h"
#include "quor_keychain/request_loop.h"
#include "tests/broker/frames.h"
#include "tests/stress/broker_model.h"
#include "tests/stress/stress_seed.h"

namespace {

using platform::security::InMemoryKeychain;
using quor_keychain::ServeEnd;

constexpr int kRequests = 10'000;
const std::string kCaller = "com.example.notes";

bool writeAll(int fd, const broker_test::Bytes& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (put <= 0) return false;
    sent += static_cast<size_t>(put);
  }
  return true;
}

// Exactly `count` bytes, or what arrived before the end of input.
broker_test::Bytes readUpTo(int fd, size_t count) {
  broker_test::Bytes bytes(count);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, bytes.data() + got, count - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// One reply frame: header, then as much data as the header announces.
broker_test::Bytes readReply(int fd) {
  broker_test::Bytes frame = readUpTo(fd, 8);
  if (frame.size() < 8) return frame;
  const uint32_t length = uint32_t{frame[4]} << 24 | uint32_t{frame[5]} << 16 | uint32_t{frame[6]} << 8 | frame[7];
  const broker_test::Bytes data = readUpTo(fd, length);
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

// The request loop on its own thread, serving one end of a socketpair.
class Session {
 public:
  explicit Session(InMemoryKeychain& keychain) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    host_ = fds[0];
    broker_ = fds[1];
    loop_ = std::thread([this, &keychain] {
      end_ = quor_keychain::serveRequests(broker_, keychain, kCaller);
      shutdown(broker_, SHUT_WR);  // the host then reads the end of input
    });
  }
  ~Session() {
    finish();
    close(host_);
    close(broker_);
  }
  int host() const { return host_; }
  // How the loop ended, once it has.
  std::optional<ServeEnd> finish() {
    shutdown(host_, SHUT_WR);
    if (loop_.joinable()) loop_.join();
    return end_;
  }

 private:
  int host_ = -1, broker_ = -1;
  std::optional<ServeEnd> end_;
  std::thread loop_;
};

// Sends `requests` random requests, each written whole or (with `byteByByte`)
// one byte per write, so that the loop meets requests that have wholly
// arrived and requests still arriving.
void runAgainstTheModel(int requests, bool byteByByte) {
  const uint64_t seed = stress::stressSeed() + (byteByByte ? 1 : 0);
  InMemoryKeychain keychain;
  stress::RequestGenerator generator(seed, kCaller, kCaller + ".");
  stress::BrokerModel model(kCaller);

  auto session = std::make_unique<Session>(keychain);
  int sessions = 1;
  int statusCounts[8] = {};  // success, 3, 4, -50, not found, duplicate, data, other
  for (int n = 0; n < requests; ++n) {
    const stress::Request request = generator.next();
    const stress::Prediction predicted = model.apply(request);
    SCOPED_TRACE("request " + std::to_string(n) + " (seed " + std::to_string(seed) + "): " + stress::describe(request));
    const broker_test::Bytes frame = broker_test::request(request.opcode, request.service, request.account, request.value);
    if (byteByByte) {
      for (uint8_t byte : frame) ASSERT_TRUE(writeAll(session->host(), broker_test::Bytes{byte}));
    } else {
      ASSERT_TRUE(writeAll(session->host(), frame));
    }
    const broker_test::Bytes reply = readReply(session->host());
    ASSERT_EQ(broker_test::hex(reply), broker_test::hex(stress::replyBytes(predicted)));
    if (predicted.endsSession) {
      EXPECT_EQ(readUpTo(session->host(), 1), broker_test::Bytes{}) << "nothing after a status 4";
      EXPECT_EQ(session->finish(), ServeEnd::malformedRequest);
      session = std::make_unique<Session>(keychain);
      ++sessions;
    }
    switch (predicted.status) {
      case 0: ++statusCounts[predicted.data.empty() ? 0 : 6]; break;
      case 3: ++statusCounts[1]; break;
      case 4: ++statusCounts[2]; break;
      case -50: ++statusCounts[3]; break;
      case -25300: ++statusCounts[4]; break;
      case -25299: ++statusCounts[5]; break;
      default: ++statusCounts[7]; break;
    }
  }
  EXPECT_EQ(session->finish(), ServeEnd::inputEnded);

  // Nothing lost: the keychain holds exactly the model's items.
  EXPECT_EQ(keychain.itemCount(), model.itemCount());
  for (const auto& [key, value] : model.items()) {
    const auto stored = keychain.storedValue({key.first, key.second});
    ASSERT_TRUE(stored.has_value()) << key.first << " / " << key.second;
    EXPECT_EQ(std::string(stored->begin(), stored->end()), value);
  }
  // The draw reaches every outcome, so a model that always agreed by accident
  // on one of them would be noticed.
  for (int outcome = 0; outcome < 7; ++outcome) EXPECT_GT(statusCounts[outcome], 0) << "outcome " << outcome;
  std::printf("%d requests in %d sessions; %zu items at the end\n", requests, sessions, model.itemCount());
}

TEST(BrokerStress, RandomRequestsAgainstTheInMemoryKeychainMatchAMapModel) { runAgainstTheModel(kRequests, false); }

TEST(BrokerStress, RequestsArrivingAByteAtATimeAreAnsweredAlike) { runAgainstTheModel(kRequests / 10, true); }

}  // namespace
