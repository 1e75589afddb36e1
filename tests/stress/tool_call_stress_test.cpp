// 10,000 tool calls through the bridge's ToolBridge and command loop: eight
// threads call tools at once while the host, on the test's thread, reads the
// tool_call lines from a real pipe and answers them out of order, repeats
// answers, answers ids that were never issued, and cancels; another thread
// races status requests, unknown ids and unknown commands through the same
// Output. The host cancels only while every live caller waits on a call it
// has seen, so the outcome of each call is known exactly: no result lost or
// doubled, no deadlock, every line whole.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/language_model/unavailable_device.h"
#include "quor_ai_helper/command_loop.h"
#include "tests/stress/stress_seed.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 1'250;  // 10,000 calls in all
constexpr int kRacerRounds = 2'000;
const std::string kStatusLine = R"({"available":false,"context_tokens":4096,"reason":"device_not_eligible","t":"status"})";
const std::string kUnknownCommandLine = R"({"kind":"invalid_request","message":"unknown command nope","t":"error"})";

// Reads whole lines from a pipe as they arrive, without re-reading old text.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next whole line, or nothing when none arrived within `wait`.
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    while (true) {
      if (const size_t end = buffer_.find('\n', scanned_); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t count = ::read(fd_, chunk, sizeof chunk);
      if (count <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(count));
    }
  }
  const std::string& rest() const { return buffer_; }

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
};

struct SeenCall {
  int thread;
  int number;
};

std::string answerFor(const std::string& id, const SeenCall& call) {
  return "answer " + id + " for " + std::to_string(call.thread) + "/" + std::to_string(call.number);
}

// "c" and the number, appended (GCC 12 at -O3 warns falsely on "c" + text).
std::string callId(size_t number) {
  std::string id = "c";
  id += std::to_string(number);
  return id;
}

std::string toolResult(const std::string& id, const std::string& content) {
  return R"({"t":"tool_result","id":")" + id + R"(","content":")" + content + R"("})";
}

TEST(ToolCallStress, TenThousandCallsAnsweredCancelledRepeatedAndRacedWithStatus) {
  const uint64_t seed = stress::stressSeed();
  std::mt19937_64 random(seed);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // A big pipe keeps the writers from blocking on the host's pace alone.
  fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  const auto platform = platform::lm::makeUnavailableDevice();
  Output output(ends[1]);
  ToolBridge bridge(output);
  CommandLoop host(output, bridge, *platform, [] {});
  CommandLoop racer(output, bridge, *platform, [] {});

  // What each call returned, by thread and number.
  std::vector<std::vector<std::string>> returned(kThreads, std::vector<std::string>(kCallsPerThread));
  std::vector<std::vector<int>> returns(kThreads, std::vector<int>(kCallsPerThread, 0));
  std::atomic<int> finishedThreads{0};
  // Set only when the host gives up on a stall, so that no caller is left
  // waiting and the test ends with its failure instead of hanging.
  std::stop_source abandon;
  std::vector<std::jthread> callers;
  for (int thread = 0; thread < kThreads; ++thread) {
    callers.emplace_back([&, thread] {
      for (int number = 0; number < kCallsPerThread; ++number) {
        JSONValue::Object args{{"thread", JSONValue(thread)}, {"number", JSONValue(number)}};
        returned[thread][number] = bridge.call("work", JSONValue(std::move(args)), abandon.get_token());
        ++returns[thread][number];
      }
      ++finishedThreads;
    });
  }
  std::atomic<bool> racing{true};
  int racerStatuses = 0, racerUnknownCommands = 0;
  std::jthread statusRacer([&] {
    for (int round = 0; round < kRacerRounds && racing; ++round) {
      racer.handleLine(R"({"t":"status"})");
      ++racerStatuses;
      racer.handleLine(toolResult(callId(1'000'000 + round), "unknown"));
      if (round % 4 == 0) {
        racer.handleLine(R"({"t":"nope"})");
        ++racerUnknownCommands;
      }
      std::this_thread::yield();
    }
  });

  // The host's side. Each call seen is answered (its answer names its id and
  // caller) or released by a cancel; `expected` is what it must return.
  LineReader reader(ends[0]);
  std::map<std::string, SeenCall> seen;
  std::map<std::string, std::string> expected;
  std::vector<std::string> pending;  // seen, neither answered nor cancelled
  std::vector<int> callsLeft(kThreads, kCallsPerThread);
  int liveThreads = kThreads;
  int statuses = 0, hostStatuses = 0, unknownCommands = 0, cancels = 0, repeats = 0;
  std::vector<std::string> brokenLines;
  auto lastProgress = std::chrono::steady_clock::now();

  auto settle = [&](const std::string& id, const std::string& outcome) {
    expected.emplace(id, outcome);
    const SeenCall& call = seen.at(id);
    if (--callsLeft[call.thread] == 0) --liveThreads;
  };

  while (liveThreads > 0) {
    if (std::chrono::steady_clock::now() - lastProgress > 30s) {
      ADD_FAILURE() << "stalled: " << seen.size() << " calls seen, " << pending.size() << " waiting";
      abandon.request_stop();
      bridge.cancelAll();
      break;
    }
    std::optional<std::string> line = reader.next(pending.empty() ? 100ms : 2ms);
    if (line) {
      lastProgress = std::chrono::steady_clock::now();
      const std::optional<JSONValue> event = JSONValue::parse(*line);
      const std::string* t = event ? (event->member("t") ? event->member("t")->asString() : nullptr) : nullptr;
      if (*line == kStatusLine) {
        ++statuses;
      } else if (*line == kUnknownCommandLine) {
        ++unknownCommands;
      } else if (t && *t == "tool_call" && event->member("id") && event->member("args")) {
        const std::string id = *event->member("id")->asString();
        const JSONValue& args = *event->member("args");
        const SeenCall call{static_cast<int>(*args.member("thread")->asNumber()),
                            static_cast<int>(*args.member("number")->asNumber())};
        EXPECT_EQ(*line, R"({"args":{"number":)" + std::to_string(call.number) + R"(,"thread":)" +
                             std::to_string(call.thread) + R"(},"id":")" + id + R"(","name":"work","t":"tool_call"})");
        EXPECT_TRUE(seen.emplace(id, call).second) << "id issued twice: " << id;
        pending.push_back(id);
      } else {
        brokenLines.push_back(*line);
      }
      // Wait for more calls unless every live caller is already waiting.
      if (static_cast<int>(pending.size()) < liveThreads) continue;
    }
    if (pending.empty()) continue;
    lastProgress = std::chrono::steady_clock::now();
    std::shuffle(pending.begin(), pending.end(), random);
    // Every live caller waits on a call the host has seen: nothing unseen is
    // registered, so a cancel releases exactly the pending calls.
    const bool allWaiting = static_cast<int>(pending.size()) == liveThreads;
    if (allWaiting && std::uniform_int_distribution<int>(0, 24)(random) == 0) {
      host.handleLine(R"({"t":"cancel"})");
      ++cancels;
      for (const std::string& id : pending) settle(id, "cancelled");
      // Answers after the cancel reach nobody.
      host.handleLine(toolResult(pending.front(), "too late"));
      pending.clear();
      continue;
    }
    // Answer some of the waiting calls (all when they stalled), newest first.
    const size_t answering =
        line ? std::uniform_int_distribution<size_t>(1, pending.size())(random) : pending.size();
    for (size_t k = 0; k < answering; ++k) {
      const std::string id = pending.back();
      pending.pop_back();
      const std::string answer = answerFor(id, seen.at(id));
      host.handleLine(toolResult(id, answer));
      settle(id, answer);
      switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0:
          host.handleLine(toolResult(id, "again"));  // answered already: nothing
          ++repeats;
          break;
        case 1: host.handleLine(toolResult("c0", "never issued")); break;
        case 2:
          host.handleLine(R"({"t":"status"})");
          ++hostStatuses;
          break;
        default: break;
      }
    }
  }
  callers.clear();  // joins
  racing = false;
  statusRacer.join();

  // Every line still in the pipe: status answers and the racer's errors.
  ::close(ends[1]);
  while (std::optional<std::string> line = reader.next(1s)) {
    if (*line == kStatusLine) {
      ++statuses;
    } else if (*line == kUnknownCommandLine) {
      ++unknownCommands;
    } else {
      brokenLines.push_back(*line);
    }
  }
  ::close(ends[0]);
  EXPECT_EQ(reader.rest(), "") << "a line cut short";
  EXPECT_TRUE(brokenLines.empty()) << brokenLines.size() << " unexpected lines, first: " << brokenLines.front();

  ASSERT_EQ(static_cast<int>(seen.size()), kThreads * kCallsPerThread);
  for (size_t n = 1; n <= seen.size(); ++n) EXPECT_TRUE(seen.count(callId(n))) << "gap at c" << n;
  int wrong = 0;
  for (const auto& [id, call] : seen) {
    EXPECT_EQ(returns[call.thread][call.number], 1) << id << " returned " << returns[call.thread][call.number] << " times";
    if (returned[call.thread][call.number] != expected.at(id) && ++wrong <= 10) {
      ADD_FAILURE() << id << " returned \"" << returned[call.thread][call.number] << "\", expected \""
                    << expected.at(id) << "\"";
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(cancels, 0);
  EXPECT_GT(repeats, 0);
  EXPECT_EQ(statuses, hostStatuses + racerStatuses) << "a status answer lost or doubled";
  EXPECT_EQ(unknownCommands, racerUnknownCommands);
  std::printf("%zu calls, %d cancels, %d repeated answers, %d racing status requests\n", seen.size(), cancels,
              repeats, racerStatuses);
}

}  // namespace
}  // namespace bridge
