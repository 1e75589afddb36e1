// quor::AiHelper on the real quor-ai-helper, running the weather model of
// tests/support/tool_calling_model.h in llama.cpp: a turn in which the
// model calls the host's tool, reads its result and answers from it; and a
// turn cancelled while the tool still works. The helper finds the model in
// data folders this test points it at.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "clients/cpp/tests/client_test_support.h"
#include "quor/ai_helper.h"
#include "tests/support/test_model.h"
#include "tests/support/tool_calling_model.h"

namespace {

using nlohmann::json;
using test_support::TestModel;

class AiHelperOnAModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper inherits this process's environment: its data, cache and
    // home folders are the scratch folder's.
    for (const auto& [name, folder] : std::vector<std::pair<const char*, std::string>>{
             {"XDG_DATA_HOME", "data"}, {"XDG_DATA_DIRS", "system"}, {"XDG_CACHE_HOME", "cache"}, {"HOME", ""}}) {
      ::setenv(name, (scratch_.path() / folder).c_str(), 1);
    }
    TestModel model = test_support::weatherModel();
    model.write(scratch_ / "data/quor/model.gguf");
  }

  quor::TurnRequest weatherTurn(quor::Tool tool) const {
    tool.name = "weather";
    tool.description = "Weather of a city";
    tool.schema = {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", {"city"}}};
    return {"Weather in Paris?", "", {}, {std::move(tool)}, std::nullopt};
  }

  client_test::ScratchFolder scratch_;
};

TEST_F(AiHelperOnAModel, TheModelCallsTheHostsToolAndAnswersFromItsResult) {
  const quor::AiHelper helper(QUOR_AI_HELPER_PATH);
  const quor::Status status = helper.status();
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.reason, std::nullopt);
  EXPECT_EQ(status.contextTokens, 4096);

  std::vector<std::string> seen;
  std::vector<json> arguments;
  quor::TurnCallbacks callbacks;
  callbacks.onDelta = [&](std::string_view text) { seen.push_back("delta " + std::string(text)); };
  callbacks.onToolCall = [&](const quor::ToolCall& call) { seen.push_back("call " + call.id + " " + call.name); };
  callbacks.onToolResult = [&](const quor::ToolResult& result) { seen.push_back("result " + result.content); };
  quor::Tool tool;
  tool.run = [&](const json& args) {
    arguments.push_back(args);
    return std::string("☀ 21 °C");
  };
  EXPECT_EQ(helper.run(weatherTurn(tool), callbacks), "Let me look.It is sunny in Paris.");
  EXPECT_EQ(seen, (std::vector<std::string>{"delta Let me look.", "call c1 weather", "result ☀ 21 °C",
                                            "delta It is sunny", "delta  in Paris."}));
  EXPECT_EQ(arguments, (std::vector<json>{json{{"city", "Paris"}}}));
  EXPECT_EQ(client_test::childProcesses(), std::vector<pid_t>{});
}

TEST_F(AiHelperOnAModel, ATurnCancelledWhileTheToolWorksEndsWithoutItsResult) {
  const quor::AiHelper helper(QUOR_AI_HELPER_PATH);
  std::optional<quor::ToolReply> parked;  // the tool answers only after the turn
  quor::Tool tool;
  tool.runAsync = [&](const quor::ToolCall&, quor::ToolReply& reply) { parked.emplace(std::move(reply)); };
  std::vector<std::string> results;
  std::optional<quor::TurnCanceller> canceller;
  quor::TurnCallbacks callbacks;
  callbacks.onToolCall = [&](const quor::ToolCall&) { canceller->cancel(); };
  callbacks.onToolResult = [&](const quor::ToolResult& result) { results.push_back(result.content); };
  quor::Turn turn = helper.start(weatherTurn(tool), callbacks);
  canceller = turn.canceller();
  EXPECT_EQ(turn.wait(), "Let me look.");
  EXPECT_TRUE(turn.cancelled());
  ASSERT_TRUE(parked.has_value());
  parked->send("☀ too late");  // the turn has ended: nothing is sent
  EXPECT_EQ(results, std::vector<std::string>{});
  EXPECT_EQ(client_test::childProcesses(), std::vector<pid_t>{});
}

}  // namespace
