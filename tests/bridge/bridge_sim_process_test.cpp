// Process tests of the bridge on the simulated device (quor-ai-helper-sim):
// the status reply for every availability and system version, and the turn's
// availability check, compared byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

namespace {

using test_support::ChildProcess;
using test_support::ExitStatus;

const std::string kProgram = QUOR_AI_HELPER_SIM_PATH;
const std::string kWithoutThreads = QUOR_WITHOUT_THREADS_PATH;
const std::string kStatus = R"({"available":true,"context_tokens":4096,"reason":null,"t":"status"})";

// A scenario file (and a transcript path beside it) that live for one test.
class ScenarioFiles {
 public:
  explicit ScenarioFiles(const std::string& scenario) { std::ofstream(scenarioPath()) << scenario; }
  std::string scenarioPath() const { return (folder_ / "scenario.json").string(); }
  std::string transcriptPath() const { return (folder_ / "transcript.jsonl").string(); }
  std::string transcript() const {
    std::ifstream file(transcriptPath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  test_support::ScratchFolder folder_{"bridge-sim"};
};

void expectCleanExit(ChildProcess& child) {
  const std::optional<ExitStatus> status = child.wait();
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, (ExitStatus{true, 0})) << describe(*status);
  EXPECT_EQ(child.standardError(), "");
}

TEST(BridgeOnSimulatedDevice, StatusByAvailabilityAndSystemVersion) {
  struct Row {
    std::string scenario;
    std::string status;
  };
  const std::vector<Row> rows = {
      {R"({})", R"({"available":true,"context_tokens":4096,"reason":null,"t":"status"})"},
      {R"({"availability":"available","contextSize":8192})",
       R"({"available":true,"context_tokens":8192,"reason":null,"t":"status"})"},
      {R"({"availability":"deviceNotEligible"})",
       R"({"available":false,"context_tokens":4096,"reason":"device_not_eligible","t":"status"})"},
      {R"({"availability":"appleIntelligenceNotEnabled"})",
       R"({"available":false,"context_tokens":4096,"reason":"apple_intelligence_not_enabled","t":"status"})"},
      {R"({"availability":"modelNotReady","contextSize":2048})",
       R"({"available":false,"context_tokens":2048,"reason":"model_not_ready","t":"status"})"},
      {R"({"availability":"other"})", R"({"available":false,"context_tokens":4096,"reason":"unknown","t":"status"})"},
      // Before 26.4 the platform reports no context size: always 4096.
      {R"({"os":"26.0","contextSize":8192})", R"({"available":true,"context_tokens":4096,"reason":null,"t":"status"})"},
      {R"({"os":"26.3","contextSize":1000})", R"({"available":true,"context_tokens":4096,"reason":null,"t":"status"})"},
      {R"({"os":"26.4","contextSize":8192})", R"({"available":true,"context_tokens":8192,"reason":null,"t":"status"})"},
      {R"({"os":"27.0","contextSize":16384})",
       R"({"available":true,"context_tokens":16384,"reason":null,"t":"status"})"},
      {R"({"os":"28.1","contextSize":4096.0})", R"({"available":true,"context_tokens":4096,"reason":null,"t":"status"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario);
    ScenarioFiles files(row.scenario);
    ChildProcess child(kProgram, {.arguments = {files.scenarioPath()}, .standardInput = std::nullopt});
    ASSERT_TRUE(child.write("{\"t\":\"status\"}\n{\"t\":\"status\"}\n"));
    child.closeStdin();
    const auto lines = child.readAllLines();
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, (std::vector<std::string>{row.status, row.status}));
    expectCleanExit(child);
  }
}

// The turn creates its own model, checks it, and ends the process by itself
// (standard input stays open).
TEST(BridgeOnSimulatedDevice, TurnChecksTheModelItCreates) {
  struct Row {
    std::string scenario;
    std::string input;
    std::vector<std::string> output;
  };
  const std::vector<Row> rows = {
      {R"({"availability":"modelNotReady"})", "{\"t\":\"start\"}\n",
       {R"({"kind":"unavailable","message":"model_not_ready","t":"error"})"}},
      {R"({"availability":"other"})", "{\"t\":\"start\"}\n", {R"({"kind":"unavailable","message":"unknown","t":"error"})"}},
      {R"({"availability":"appleIntelligenceNotEnabled"})", "{\"t\":\"cancel\"}\n{\"t\":\"start\"}\n",
       {R"({"kind":"unavailable","message":"apple_intelligence_not_enabled","t":"error"})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario + " " + row.input);
    ScenarioFiles files(row.scenario);
    ChildProcess child(kProgram, {.arguments = {files.scenarioPath(), files.transcriptPath()}, .standardInput = std::nullopt});
    ASSERT_TRUE(child.write(row.input));
    const auto lines = child.readAllLines();
    ASSERT_TRUE(lines.has_value()) << "the turn did not end the process";
    EXPECT_EQ(*lines, row.output);
    expectCleanExit(child);
    EXPECT_EQ(files.transcript(),
              "{\"call\":\"model\",\"guardrails\":\"permissiveContentTransformations\",\"useCase\":\"general\"}\n");
  }
}

TEST(BridgeOnSimulatedDevice, SecondStartIsRefusedAndTheFirstTurnEnds) {
  ScenarioFiles files(R"({"availability":"modelNotReady"})");
  ChildProcess child(kProgram, {.arguments = {files.scenarioPath()}, .standardInput = std::nullopt});
  ASSERT_TRUE(child.write("{\"t\":\"start\"}\n{\"t\":\"start\"}\n{\"t\":\"cancel\"}\n{\"t\":\"start\"}\n"));
  const auto lines = child.readAllLines();
  ASSERT_TRUE(lines.has_value());
  ASSERT_FALSE(lines->empty());
  // The turn may end the process before the loop reads the later lines, so
  // only their number varies: every one of them is refused, and the first
  // turn's closing event is the last line.
  EXPECT_EQ(lines->back(), R"({"kind":"unavailable","message":"model_not_ready","t":"error"})");
  for (size_t i = 0; i + 1 < lines->size(); ++i) {
    EXPECT_EQ((*lines)[i], R"({"kind":"concurrent_requests","message":"a turn is already running","t":"error"})");
  }
  EXPECT_LE(lines->size(), 3u);
  expectCleanExit(child);
}

// A turn runs on a thread of its own. When the system will not start one
// (as at a process limit), the start is answered with the cause, and the
// bridge keeps reading and answering: its input never failed.
TEST(BridgeOnSimulatedDevice, TurnThatCannotStartIsAnsweredAndTheLoopGoesOn) {
  ScenarioFiles files(R"({"steps":[{"snapshot":"never sent"}]})");
  ChildProcess child(kWithoutThreads, {.arguments = {kProgram, files.scenarioPath(), files.transcriptPath()},
                                       .standardInput = std::nullopt});
  ASSERT_TRUE(child.write("{\"t\":\"status\"}\n{\"t\":\"start\",\"prompt\":\"Hi\"}\n{\"t\":\"status\"}\n"
                          "{\"t\":\"start\"}\n{\"t\":\"cancel\"}\n{\"t\":\"nope\"}\n{\"t\":\"status\"}\n"));
  child.closeStdin();
  const std::string notStarted =
      R"({"kind":"generation_failed","message":"could not start the turn: Resource temporarily unavailable","t":"error"})";
  const auto lines = child.readAllLines();
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        kStatus, notStarted, kStatus, notStarted,
                        R"({"kind":"invalid_request","message":"unknown command nope","t":"error"})", kStatus}));
  expectCleanExit(child);
  EXPECT_EQ(files.transcript(), "") << "no turn ever ran";
}

// The turn's closing event is the process's last line, whatever the command
// loop is answering at that moment. Each round the loop answers a stream of
// status commands while the turn, which ends at its first step, closes.
TEST(BridgeOnSimulatedDevice, NothingFollowsTheClosingEvent) {
  constexpr int kRounds = 40;
  constexpr int kCommandLines = 300;
  const std::string closing = R"({"kind":"unavailable","message":"model_not_ready","t":"error"})";
  const std::string refusal = R"({"kind":"concurrent_requests","message":"a turn is already running","t":"error"})";
  const std::string notReady =
      R"({"available":false,"context_tokens":4096,"reason":"model_not_ready","t":"status"})";
  std::string input = "{\"t\":\"start\"}\n";
  for (int i = 0; i < kCommandLines; ++i) input += i % 2 ? "{\"t\":\"start\"}\n" : "{\"t\":\"status\"}\n";
  ScenarioFiles files(R"({"availability":"modelNotReady"})");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ChildProcess child(kProgram, {.arguments = {files.scenarioPath()}, .standardInput = std::nullopt});
    // The process may end before it has read every line, so the write may fail.
    (void)child.write(input);
    const auto lines = child.readAllLines();
    ASSERT_TRUE(lines.has_value());
    ASSERT_FALSE(lines->empty());
    EXPECT_EQ(lines->back(), closing);
    for (size_t i = 0; i + 1 < lines->size(); ++i) {
      const std::string& line = (*lines)[i];
      if (line != notReady && line != refusal) ADD_FAILURE() << "line " << i << " before the closing one: " << line;
    }
    expectCleanExit(child);
    if (HasFailure()) break;
  }
}

}  // namespace
