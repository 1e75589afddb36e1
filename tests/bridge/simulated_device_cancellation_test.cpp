// Cancellation of the simulated device's generation from another thread, the
// way the bridge cancels a turn: pauses and waits end at the stop request,
// and the step after them decides what the turn sees.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/bridge/simulated_device_support.h"

namespace {

using namespace simulated_test;
using Lines = std::vector<std::string>;

struct Outcome {
  Lines snapshots;
  CaughtError error;
};

// Runs the turn on a thread of its own and cancels it once the model has
// called the tool "gate", so the stop always lands at the step after it.
Outcome runAndCancelAfterGate(const std::string& steps, bool structured) {
  RecordedDevice recorded(R"({"steps":)" + steps + "}");
  auto gate = std::make_shared<ScriptedTool>("gate", "", jsonSchema("{}"), "open");
  std::promise<void> gateReached;
  gate->onCall = [&] { gateReached.set_value(); };
  auto session = recorded.device->makeSession(recorded.device->defaultModel(), {gate}, lm::Instructions{""});

  Outcome outcome;
  std::jthread turn([&](std::stop_token stop) {
    outcome.error = caughtError([&] {
      if (structured) {
        session->respond(lm::Prompt{""}, jsonSchema("{}"), true, lm::GenerationOptions::withSamplingMode(), stop);
      } else {
        session->streamResponse(lm::Prompt{""}, lm::GenerationOptions::withSamplingMode(), stop,
                                [&](const std::string& snapshot) { outcome.snapshots.push_back(snapshot); });
      }
    });
  });
  gateReached.get_future().wait();
  turn.request_stop();
  turn.join();
  return outcome;
}

TEST(SimulatedCancellationTest, AStopRequestEndsPausesAndWaits) {
  struct Row {
    std::string steps;
    bool structured;
    Lines snapshots;
    std::string errorType;
  };
  const std::string gate = R"({"toolCall":{"name":"gate","arguments":"{}"}})";
  const std::vector<Row> rows = {
      {"[" + gate + R"(,{"sleepMs":9223372036854775807},{"snapshot":"late"}])", false, {}, "CancellationError"},
      {R"([{"snapshot":"early"},)" + gate + R"(,{"sleepMs":600000}])", true, {}, "CancellationError"},
      {R"([{"snapshot":"early"},)" + gate + R"(,{"waitForCancel":true},{"snapshot":"late"}])", false, {"early"},
       "CancellationError"},
      {"[" + gate + R"(,{"waitForCancel":true},{"respond":"{}"}])", true, {}, "CancellationError"},
      {"[" + gate + R"(,{"waitForCancel":true},{"throw":{"type":"GenerationError","case":"refusal"}}])", true, {},
       "GenerationError"},
      {"[" + gate + R"(,{"waitForCancel":true},{"throw":{"type":"ToolCallError"}}])", false, {}, "ToolCallError"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.steps);
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = runAndCancelAfterGate(row.steps, row.structured);
    EXPECT_EQ(outcome.snapshots, row.snapshots);
    EXPECT_EQ(outcome.error.type, row.errorType);
    // Far below every pause above: the stop itself woke the turn.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

TEST(SimulatedCancellationTest, ConcurrentTurnsShareOneDeviceAndTranscript) {
  RecordedDevice recorded(R"({"steps":[{"snapshot":"a"},{"sleepMs":1},{"snapshot":"ab"}]})");
  constexpr int kTurns = 4;
  std::vector<std::jthread> turns;
  std::vector<Lines> snapshots(kTurns);
  for (int index = 0; index < kTurns; ++index) {
    turns.emplace_back([&, index] {
      auto model = recorded.device->makeModel(lm::UseCase::general, lm::Guardrails::permissiveContentTransformations);
      auto session = recorded.device->makeSession(model, {}, lm::Instructions{""});
      session->streamResponse(lm::Prompt{""}, lm::GenerationOptions::withSamplingMode(), {},
                              [&](const std::string& snapshot) { snapshots[index].push_back(snapshot); });
    });
  }
  turns.clear();
  for (const auto& received : snapshots) EXPECT_EQ(received, (Lines{"a", "ab"}));
  EXPECT_EQ(recorded.lines->size(), 3u * kTurns);
}

}  // namespace
