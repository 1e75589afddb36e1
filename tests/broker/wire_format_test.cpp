// The frame primitives over a real socketpair: exact reads with no
// read-ahead, the field length limit, reply bytes, and the descriptor
// conditions (signals, non-blocking mode, a vanished peer) that must not be
// mistaken for the end of input or kill the process.
#include "quor_keychain/wire_format.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "tests/broker/frames.h"

namespace {

using namespace broker_test;
using quor_keychain::readExactly;
using quor_keychain::readField;
using quor_keychain::reply;

class SocketPair : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | flags_, 0, fds_), 0);
    // A fault must fail the test, never hang it (the host side only: the
    // broker side must block as the broker does).
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void send(const Bytes& bytes) {
    ASSERT_EQ(::send(host(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void endInput() { shutdown(host(), SHUT_WR); }
  // The bytes still waiting at the broker's end: what was not read.
  Bytes unread() {
    Bytes rest;
    uint8_t buffer[4096];
    ssize_t got;
    while ((got = recv(broker(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) rest.insert(rest.end(), buffer, buffer + got);
    return rest;
  }
  Bytes received(size_t count) {
    Bytes out(count);
    size_t filled = 0;
    while (filled < count) {
      ssize_t got = recv(host(), out.data() + filled, count - filled, 0);
      if (got <= 0) break;
      filled += static_cast<size_t>(got);
    }
    out.resize(filled);
    return out;
  }
  int host() const { return fds_[0]; }
  int broker() const { return fds_[1]; }

  int flags_ = 0;
  int fds_[2] = {-1, -1};
};

struct FieldCase {
  const char* name;
  Bytes input;
  std::optional<Bytes> field;
  Bytes unread;  // what a second reader must still find
};

TEST_F(SocketPair, ReadFieldTakesExactlyItsBytesAndRefusesOversizedLengths) {
  const Bytes mib(1'048'576, 0xA5);
  const std::vector<FieldCase> cases = {
      {"empty field reads no body", concat({lengthPrefix(0), bytesOf("next")}), Bytes{}, bytesOf("next")},
      {"field followed by the next request", concat({lengthPrefix(3), bytesOf("abcdef")}), bytesOf("abc"),
       bytesOf("def")},
      {"binary with NUL", concat({lengthPrefix(3), Bytes{0, 1, 0}}), Bytes{0, 1, 0}, {}},
      {"largest accepted length", concat({lengthPrefix(1'048'576), mib, bytesOf("x")}), mib, bytesOf("x")},
      {"one above the limit reads nothing more", concat({lengthPrefix(1'048'577), bytesOf("body")}), std::nullopt,
       bytesOf("body")},
      {"largest length", concat({lengthPrefix(0xFFFFFFFF), bytesOf("body")}), std::nullopt, bytesOf("body")},
      {"input ends inside the length", Bytes{0, 0, 1}, std::nullopt, {}},
      {"input ends inside the body", concat({lengthPrefix(5), bytesOf("abc")}), std::nullopt, {}},
      {"no input", {}, std::nullopt, {}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::optional<Bytes> field;
    std::thread reader([&] { field = readField(broker()); });
    send(c.input);
    endInput();
    reader.join();
    EXPECT_EQ(field, c.field);
    EXPECT_EQ(unread(), c.unread);
  }
}

TEST_F(SocketPair, ReadExactlyOfNothingDoesNotRead) {
  send(bytesOf("z"));
  for (int64_t count : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(readExactly(broker(), count), Bytes{});
  }
  EXPECT_EQ(unread(), bytesOf("z"));
}

TEST_F(SocketPair, ReadExactlyOnABadDescriptorYieldsNothing) {
  EXPECT_EQ(readExactly(-1, 4), std::nullopt);
}

struct ReplyCase {
  const char* name;
  int32_t status;
  Bytes data;
  Bytes wire;
};

TEST_F(SocketPair, ReplyWritesStatusLengthAndDataBigEndian) {
  const std::vector<ReplyCase> cases = {
      {"ready", 0, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"item not found", -25300, {}, {0xFF, 0xFF, 0x9D, 0x2C, 0, 0, 0, 0}},
      {"malformed", 4, {}, {0, 0, 0, 4, 0, 0, 0, 0}},
      {"most negative", INT32_MIN, {}, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"data with NUL", 0, {'a', 0, 'b'}, {0, 0, 0, 0, 0, 0, 0, 3, 'a', 0, 'b'}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(reply(broker(), c.status, c.data));
    EXPECT_EQ(received(c.wire.size()), c.wire);
  }
}

TEST_F(SocketPair, ReplyToAPeerThatHasGoneFailsWithoutKillingTheProcess) {
  // The broker ignores SIGPIPE in main; here the default action would kill the
  // test process, so the check is that the write reports failure instead.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  close(fds_[0]);
  fds_[0] = -1;
  EXPECT_FALSE(reply(broker(), 0, bytesOf("secret")));
  sigaction(SIGPIPE, &previous, nullptr);
}

// A handler installed without SA_RESTART makes a blocked read or write fail
// with EINTR, as any signal the host or the system sends might.
class InterruptedSocketPair : public SocketPair {
 protected:
  void SetUp() override {
    SocketPair::SetUp();
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    sigaction(SIGUSR1, &interrupt, &previous_);
  }
  void TearDown() override {
    sigaction(SIGUSR1, &previous_, nullptr);
    SocketPair::TearDown();
  }
  // Interrupts `worker` a few times while it is blocked.
  static void interrupt(std::thread& worker) {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      pthread_kill(worker.native_handle(), SIGUSR1);
    }
  }
  struct sigaction previous_ {};
};

TEST_F(InterruptedSocketPair, ASignalDuringAReadIsNotTheEndOfInput) {
  std::optional<Bytes> field;
  std::thread reader([&] { field = readField(broker()); });
  interrupt(reader);
  send(concat({lengthPrefix(2), bytesOf("ok")}));
  reader.join();
  EXPECT_EQ(field, bytesOf("ok"));
}

TEST_F(InterruptedSocketPair, ASignalDuringAWriteDoesNotCutTheReply) {
  // Fill the broker's direction so that the reply blocks before its first byte.
  int small = 4096;
  setsockopt(broker(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Bytes filler;
  const uint8_t byte = 0x55;
  while (::send(broker(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) filler.push_back(byte);
  ASSERT_FALSE(filler.empty());

  const Bytes value(100'000, 0x42);
  std::atomic<bool> delivered = false;
  std::thread writer([&] { delivered = reply(broker(), 7, value); });
  interrupt(writer);
  Bytes all = received(filler.size() + 8 + value.size());
  writer.join();
  EXPECT_TRUE(delivered);
  EXPECT_EQ(all, concat({filler, lengthPrefix(7), lengthPrefix(100'000), value}));
}

class NonBlockingSocketPair : public SocketPair {
 protected:
  void SetUp() override {
    flags_ = SOCK_NONBLOCK;
    SocketPair::SetUp();
  }
};

TEST_F(NonBlockingSocketPair, ANonBlockingDescriptorIsWaitedOnNotTakenAsEndOfInput) {
  std::optional<Bytes> field;
  std::thread reader([&] { field = readField(broker()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send(lengthPrefix(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  send(bytesOf("abc"));
  reader.join();
  EXPECT_EQ(field, bytesOf("abc"));

  // A reply larger than the socket buffer is written whole as the host reads.
  const Bytes value(1'048'576, 0x17);
  std::atomic<bool> delivered = false;
  std::thread writer([&] { delivered = reply(broker(), 0, value); });
  Bytes all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (all.size() < 8 + value.size() && std::chrono::steady_clock::now() < deadline) {
    uint8_t buffer[65536];
    ssize_t got = recv(host(), buffer, sizeof buffer, 0);
    if (got > 0) all.insert(all.end(), buffer, buffer + got);
    else if (errno != EAGAIN) break;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  EXPECT_TRUE(delivered);
  EXPECT_EQ(all, concat({lengthPrefix(0), lengthPrefix(1'048'576), value}));
}

}  // namespace
