// ToolBridge: ids, one-shot answers, cancellation, and calls waiting in
// parallel while resolve and cancelAll get through.
#include "quor_ai_helper/tool_bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/bridge/pipe_capture.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

class ToolBridgeTest : public ::testing::Test {
 protected:
  // Starts a call on its own thread and returns once its tool_call is out, so
  // the id is registered and may be answered.
  std::future<std::string> startCall(const std::string& name, const JSONValue& args) {
    const size_t before = capture_.lines().size();
    auto answer = std::async(std::launch::async, [=, this] { return bridge_.call(name, args); });
    EXPECT_GT(capture_.waitForLines(before + 1).size(), before) << "no tool_call event";
    return answer;
  }

  static void expectStillWaiting(std::future<std::string>& answer) {
    EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  }

  bridge_test::PipeCapture capture_;
  Output output_{capture_.descriptor()};
  ToolBridge bridge_{output_};
};

TEST_F(ToolBridgeTest, NumbersCallsAndAnswersEachOnce) {
  auto first = startCall("lookup", *JSONValue::parse(R"({"q":"a/b"})"));
  auto second = startCall("lookup", JSONValue(JSONValue::Array{1, "x"}));
  auto third = startCall("other", JSONValue(JSONValue::Object{}));
  EXPECT_EQ(capture_.lines(), (std::vector<std::string>{
                                  R"({"args":{"q":"a/b"},"id":"c1","name":"lookup","t":"tool_call"})",
                                  R"({"args":[1,"x"],"id":"c2","name":"lookup","t":"tool_call"})",
                                  R"({"args":{},"id":"c3","name":"other","t":"tool_call"})",
                              }));

  bridge_.resolve("c2", "second answer");
  EXPECT_EQ(second.get(), "second answer");
  expectStillWaiting(first);
  bridge_.resolve("c2", "again");  // already answered: nothing
  bridge_.resolve("", "empty id");
  bridge_.resolve("C1", "wrong case");
  bridge_.resolve("c4", "never issued");
  expectStillWaiting(first);
  bridge_.resolve("c1", "");
  EXPECT_EQ(first.get(), "");
  bridge_.resolve("c3", "third");
  EXPECT_EQ(third.get(), "third");
  EXPECT_EQ(capture_.lines().size(), 3u) << "answers write nothing";
}

TEST_F(ToolBridgeTest, CancelAllReleasesEveryWaitingCall) {
  bridge_.cancelAll();  // nothing waits: nothing changes
  auto first = startCall("a", JSONValue());
  auto second = startCall("b", JSONValue());
  bridge_.cancelAll();
  EXPECT_EQ(first.get(), "cancelled");
  EXPECT_EQ(second.get(), "cancelled");
  bridge_.resolve("c1", "late");  // released ids stay released

  // Ids are never reused after a cancellation.
  auto third = startCall("c", JSONValue());
  EXPECT_EQ(capture_.lines().back(), R"({"args":null,"id":"c3","name":"c","t":"tool_call"})");
  bridge_.resolve("c3", "fine");
  EXPECT_EQ(third.get(), "fine");
}

// A call the model makes once the host has cancelled is answered at once: no
// tool_call event, and no id taken from the count.
TEST_F(ToolBridgeTest, CallOfACancelledTurnIsReleasedAtOnce) {
  std::stop_source turn;
  turn.request_stop();
  EXPECT_EQ(bridge_.call("late", JSONValue(), turn.get_token()), "cancelled");
  EXPECT_EQ(bridge_.call("later", JSONValue(), turn.get_token()), "cancelled");
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{}) << "the host never hears of it";
  auto next = startCall("next", JSONValue());
  EXPECT_EQ(capture_.lines(), std::vector<std::string>{R"({"args":null,"id":"c1","name":"next","t":"tool_call"})"});
  bridge_.resolve("c1", "answered");
  EXPECT_EQ(next.get(), "answered");
}

}  // namespace
}  // namespace bridge
