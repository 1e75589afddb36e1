// Output: the exact event lines, and whole lines under concurrent senders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "quor_ai_helper/protocol.h"
#include "tests/bridge/pipe_capture.h"

namespace bridge {
namespace {

TEST(Output, WritesExactLines) {
  bridge_test::PipeCapture capture;
  Output output(capture.descriptor());
  output.error(errorKind::invalidRequest, wire::invalidCommandLine);
  output.send({{"t", "done"}});
  output.send({{"t", "delta"}, {"text", std::numeric_limits<double>::infinity()}});  // dropped whole
  output.send({{"t", "delta"}, {"text", "a/b\n\xc3\xa9"}});
  capture.close();
  EXPECT_EQ(capture.text(),
            "{\"kind\":\"invalid_request\",\"message\":\"invalid command line\",\"t\":\"error\"}\n"
            "{\"t\":\"done\"}\n"
            "{\"t\":\"delta\",\"text\":\"a/b\\n\xc3\xa9\"}\n");
}

// Events far larger than a pipe's atomic write size, from several threads:
// the kernel splits each write, so only the lock keeps lines whole.
TEST(Output, ConcurrentSendersProduceWholeLines) {
  constexpr int kSenders = 4;
  constexpr int kEventsEach = 40;
  bridge_test::PipeCapture capture;
  Output output(capture.descriptor());
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&output, sender] {
      for (int event = 0; event < kEventsEach; ++event) {
        const std::string text(100'000 + event, static_cast<char>('a' + sender));
        output.send({{"t", "delta"}, {"sender", sender}, {"n", event}, {"text", text}});
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  capture.close();

  const std::vector<std::string> written = capture.lines();
  ASSERT_EQ(written.size(), static_cast<size_t>(kSenders * kEventsEach));
  std::vector<int> nextOfSender(kSenders, 0);
  for (const std::string& line : written) {
    const std::optional<JSONValue> event = JSONValue::parse(line);
    ASSERT_TRUE(event.has_value()) << "a line was torn: " << line.substr(0, 80);
    const int sender = static_cast<int>(*event->member("sender")->asNumber());
    const int n = static_cast<int>(*event->member("n")->asNumber());
    EXPECT_EQ(n, nextOfSender[sender]++) << "one sender's events keep their order";
    EXPECT_TRUE(*event->member("text")->asString() == std::string(100'000 + n, static_cast<char>('a' + sender)));
  }
}

// The last line stays the last: senders racing it either come before it,
// whole, or are not written at all; a second last line is refused too.
TEST(Output, NothingFollowsTheLastLine) {
  constexpr int kSenders = 3;
  bridge_test::PipeCapture capture;
  Output output(capture.descriptor());
  std::atomic<bool> lastSent = false;
  std::vector<std::thread> senders;
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&output, &lastSent, sender] {
      // Keeps sending until well after the last line is out.
      for (int afterLast = 0; afterLast < 200; afterLast += lastSent ? 1 : 0) {
        output.send({{"t", "delta"}, {"sender", sender}, {"text", std::string(5'000, 'x')}});
        output.error(errorKind::concurrentRequests, wire::turnAlreadyRunning);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  output.sendLast({{"t", "done"}});
  lastSent = true;
  output.errorLast(errorKind::generationFailed, "second last line");
  for (std::thread& sender : senders) sender.join();
  output.send({{"t", "delta"}, {"text", "after"}});
  capture.close();

  const std::vector<std::string> written = capture.lines();
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), R"({"t":"done"})");
  for (size_t i = 0; i + 1 < written.size(); ++i) {
    ASSERT_TRUE(JSONValue::parse(written[i]).has_value()) << "a line was torn: " << written[i].substr(0, 80);
    ASSERT_NE(written[i], R"({"t":"done"})");
  }
}

}  // namespace
}  // namespace bridge
