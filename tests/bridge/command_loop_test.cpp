// The command loop on a fake platform: status by availability and system
// version, the one-turn rule while a turn runs, and routing of tool_result
// and cancel to the tool bridge.
#include "quor_ai_helper/command_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/bridge/pipe_capture.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
namespace lm = platform::lm;

// Availability and size are fixed at construction, so the loop and a turn thread can read one
// instance without a lock. Token counts are all 0, which keeps any input budget from refusing a
// turn.
class FakeModel final : public lm::SystemLanguageModel {
 public:
  FakeModel(lm::Availability availability, int64_t contextSize)
      : availability_(availability), contextSize_(contextSize) {}
  lm::Availability availability() const override { return availability_; }
  int64_t contextSize() const override { return contextSize_; }
  int64_t tokenCount(const lm::Instructions&) const override { return 0; }
  int64_t tokenCount(const lm::Prompt&) const override { return 0; }
  int64_t tokenCount(const lm::Tools&) const override { return 0; }

 private:
  lm::Availability availability_;
  int64_t contextSize_;
};

// A platform whose turn model can be held back, so a turn stays running for
// as long as the test wants.
class FakePlatform final : public lm::LanguageModelPlatform {
 public:
  // Not guarded by lock_, and neither is model: tests set both before handing the loop the line
  // that reads them.
  lm::OperatingSystemVersion version{27, 0};
  // 8192 rather than 4096, so a status line shows whether the size came from the model or is the
  // fixed 4096 reported before 26.4.
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>(lm::Availability{true}, 8192);

  // Call this before handling a start line: held_ is written without lock_, which works only while
  // no turn thread is reading it.
  void holdTurns() { held_ = true; }
  // The flag changes under lock_ so that a turn cannot test it, miss the notification and then
  // sleep forever.
  void releaseTurns() {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = false;
    released_.notify_all();
  }

  lm::OperatingSystemVersion operatingSystemVersion() const override { return version; }
  std::shared_ptr<const lm::SystemLanguageModel> defaultModel() override { return model; }
  // Blocks the turn's thread while held_ is set. The predicate covers spurious wakeups and a
  // release that came before the wait. Status lines do not pass through here, so the loop can
  // still answer them while a turn is held.
  std::shared_ptr<const lm::SystemLanguageModel> makeModel(lm::UseCase, lm::Guardrails) override {
    std::unique_lock<std::mutex> hold(lock_);
    released_.wait(hold, [this] { return !held_; });
    return model;
  }
  lm::GenerationSchema decodeSchema(const std::string& text) override {
    return lm::GenerationSchema(lm::GenerationSchema::DecodedFromJSON{text});
  }
  lm::GenerationSchema assembleSchema(const lm::DynamicGenerationSchema& root,
                                      const std::vector<lm::DynamicGenerationSchema>&) override {
    return lm::GenerationSchema(lm::GenerationSchema::Assembled{root});
  }
  // No test in this fixture expects output from a session, so a turn that gets this far receives
  // an error instead of an object.
  std::unique_ptr<lm::LanguageModelSession> makeSession(std::shared_ptr<const lm::SystemLanguageModel>, lm::Tools,
                                                        const lm::Instructions&) override {
    throw lm::OtherError("no sessions here");
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  bool held_ = false;
};

// Declaration order matters: output_ writes to capture_'s descriptor, bridge_ uses output_, and
// loop_ uses them all. Being last, loop_ is built after everything it refers to and destroyed
// before it.
class CommandLoopTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines() { return capture_.lines(); }

  bridge_test::PipeCapture capture_;
  Output output_{capture_.descriptor()};
  ToolBridge bridge_{output_};
  FakePlatform platform_;
  // Can be fulfilled only once, and its future taken only once, so each test lets a single turn
  // end.
  std::promise<void> turnEnded_;
  // The callback at the end of a turn only fulfils the promise, so the test keeps running and can
  // send the loop further lines afterwards.
  CommandLoop loop_{output_, bridge_, platform_, [this] { turnEnded_.set_value(); }};
};

TEST_F(CommandLoopTest, StatusFollowsAvailabilityAndSystemVersion) {
  using Reason = lm::UnavailableReason;
  struct Row {
    lm::Availability availability;
    lm::OperatingSystemVersion version;
    std::string line;
  };
  // Every model here has size 8192. From 26.4 that number is reported, below it 4096, and
  // availability has no influence: an unready model on 26.0 still shows 4096.
  const std::vector<Row> rows = {
      {{true}, {27, 0}, R"({"available":true,"context_tokens":8192,"reason":null,"t":"status"})"},
      {{true}, {26, 4}, R"({"available":true,"context_tokens":8192,"reason":null,"t":"status"})"},
      {{true}, {26, 3}, R"({"available":true,"context_tokens":4096,"reason":null,"t":"status"})"},
      {{true}, {26, 0}, R"({"available":true,"context_tokens":4096,"reason":null,"t":"status"})"},
      {{false, Reason::deviceNotEligible}, {27, 0},
       R"({"available":false,"context_tokens":8192,"reason":"device_not_eligible","t":"status"})"},
      {{false, Reason::appleIntelligenceNotEnabled}, {27, 0},
       R"({"available":false,"context_tokens":8192,"reason":"apple_intelligence_not_enabled","t":"status"})"},
      {{false, Reason::modelNotReady}, {26, 0},
       R"({"available":false,"context_tokens":4096,"reason":"model_not_ready","t":"status"})"},
      {{false, Reason::other}, {27, 0}, R"({"available":false,"context_tokens":8192,"reason":"unknown","t":"status"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line + " on " + std::to_string(row.version.major) + "." + std::to_string(row.version.minor));
    // Model and version change between rows on one loop, so each status has to ask the platform
    // afresh. A remembered version would print 8192 in the 26.3 row.
    platform_.model = std::make_shared<FakeModel>(row.availability, 8192);
    platform_.version = row.version;
    // The capture keeps the lines of earlier rows: the third row starts with before == 2 and waits
    // for 3 lines.
    const size_t before = lines().size();
    loop_.handleLine(R"({"t":"status"})");
    const auto written = capture_.waitForLines(before + 1);
    ASSERT_EQ(written.size(), before + 1);
    EXPECT_EQ(written.back(), row.line);
  }
}

TEST_F(CommandLoopTest, OneTurnPerProcess) {
  platform_.holdTurns();
  loop_.handleLine(R"({"t":"start"})");
  // A prompt of the wrong type is reported as an invalid line even though a turn is running, so
  // parsing comes ahead of the one-turn check.
  loop_.handleLine(R"({"t":"start","prompt":5})");
  loop_.handleLine(R"({"t":"start","prompt":"other"})");
  loop_.handleLine(R"({"t":"cancel"})");
  // A cancelled turn still counts as running until it has ended, so this start is refused too.
  loop_.handleLine(R"({"t":"start"})");
  loop_.handleLine(R"({"t":"status"})");  // answered while the turn runs
  // Six lines went in and four come out: the accepted start and the cancel write nothing
  // themselves.
  EXPECT_EQ(capture_.waitForLines(4), (std::vector<std::string>{
                                          R"({"kind":"invalid_request","message":"invalid command line","t":"error"})",
                                          R"({"kind":"concurrent_requests","message":"a turn is already running","t":"error"})",
                                          R"({"kind":"concurrent_requests","message":"a turn is already running","t":"error"})",
                                          R"({"available":true,"context_tokens":8192,"reason":null,"t":"status"})",
                                      }));
  // The held turn now gets its model, and because of the earlier cancel it closes with a plain
  // done event as the fifth line.
  platform_.releaseTurns();
  ASSERT_EQ(turnEnded_.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(capture_.waitForLines(5).back(), R"({"t":"done"})");
}

TEST_F(CommandLoopTest, EndOfInputDoesNotWaitForTheTurn) {
  platform_.holdTurns();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The last command has no newline, so the loop must also handle an unterminated line when input
  // ends. Both commands fit in the pipe's buffer, so writing before anyone reads does not block.
  const std::string input = "{\"t\":\"start\"}\n{\"t\":\"status\"}";
  ASSERT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(ends[1]);
  // Runs on another thread so that a loop stuck on the held turn shows up as a timeout.
  auto loopEnded = std::async(std::launch::async, [&] { loop_.readCommands(ends[0]); });
  EXPECT_EQ(loopEnded.wait_for(10s), std::future_status::ready) << "the loop waited for the turn";
  ::close(ends[0]);
  EXPECT_EQ(capture_.waitForLines(1),
            std::vector<std::string>{R"({"available":true,"context_tokens":8192,"reason":null,"t":"status"})"});
  // The turn is still waiting inside platform_. It has to be released and seen to end before the
  // fixture goes away, since nothing else would wake it.
  platform_.releaseTurns();
  ASSERT_EQ(turnEnded_.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(CommandLoopTest, UnavailableModelEndsTheTurnWithItsReason) {
  platform_.model = std::make_shared<FakeModel>(lm::Availability{false, lm::UnavailableReason::other}, 4096);
  loop_.handleLine(R"({"t":"start"})");
  ASSERT_EQ(turnEnded_.get_future().wait_for(10s), std::future_status::ready);
  // The reason appears instead of makeSession's error, so availability is checked before a session
  // is requested.
  EXPECT_EQ(capture_.waitForLines(1), std::vector<std::string>{R"({"kind":"unavailable","message":"unknown","t":"error"})"});
}

// The turn's closing event is the last line: what the loop would answer
// after it (the process is ending) is never written.
TEST_F(CommandLoopTest, NothingFollowsTheTurnsClosingEvent) {
  platform_.model = std::make_shared<FakeModel>(lm::Availability{false, lm::UnavailableReason::modelNotReady}, 4096);
  loop_.handleLine(R"({"t":"start"})");
  ASSERT_EQ(turnEnded_.get_future().wait_for(10s), std::future_status::ready);
  // Four kinds of input that would otherwise each get an answer: a start, a status, an unknown
  // command (names are case-sensitive) and text that is not JSON. They are sent only after the
  // callback, so the closing event is already behind them.
  loop_.handleLine(R"({"t":"start"})");
  loop_.handleLine(R"({"t":"status"})");
  loop_.handleLine(R"({"t":"STATUS"})");
  loop_.handleLine("not json");
  capture_.close();
  EXPECT_EQ(lines(), std::vector<std::string>{R"({"kind":"unavailable","message":"model_not_ready","t":"error"})"});
}

TEST_F(CommandLoopTest, RoutesToolResultsAndCancelToTheBridge) {
  // A bridge call blocks until its result or a cancel arrives, so each one needs its own thread.
  auto answered = std::async(std::launch::async, [this] { return bridge_.call("a", JSONValue()); });
  auto cancelled = std::async(std::launch::async, [this] { return bridge_.call("b", JSONValue()); });
  // Two lines mean both calls have announced themselves, so both ids can be read from the output.
  ASSERT_EQ(capture_.waitForLines(2).size(), 2u);
  // The two calls race for the first id: answer the one named "a".
  std::string idOfA;
  for (const std::string& line : lines()) {
    const std::optional<JSONValue> event = JSONValue::parse(line);
    if (*event->member("name")->asString() == "a") idOfA = *event->member("id")->asString();
  }
  ASSERT_FALSE(idOfA.empty());
  loop_.handleLine(R"({"t":"tool_result","id":")" + idOfA + R"(","content":"from host"})");
  EXPECT_EQ(answered.get(), "from host");
  // Without an id the result matches no call: "b" keeps waiting, and no error line is written.
  loop_.handleLine(R"({"t":"tool_result"})");
  EXPECT_EQ(cancelled.wait_for(50ms), std::future_status::timeout);
  loop_.handleLine(R"({"t":"cancel"})");
  // Cancelling makes the waiting call return this text as its result rather than throw.
  EXPECT_EQ(cancelled.get(), "cancelled");
  // Still just the two call events: neither the tool results nor the cancel produced output.
  EXPECT_EQ(lines().size(), 2u);
}

}  // namespace
}  // namespace bridge
