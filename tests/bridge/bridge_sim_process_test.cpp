// Process tests of the bridge on the simulated device (quor-ai-helper-sim):
// the status reply for every availability and system version, and the turn's
// availability check, compared byte for byte.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using test_support::ChildProcess;
using test_support::ExitStatus;

const std::string kProgram = QUOR_AI_HELPER_SIM_PATH;

// A scenario file (and a transcript path beside it) that live for one test.
class ScenarioFiles {
 public:
  explicit ScenarioFiles(const std::string& scenario) {
    char directory[] = "/tmp/bridge-sim-XXXXXX";
    directory_ = ::mkdtemp(directory);
    std::ofstream(scenarioPath()) << scenario;
  }
  ~ScenarioFiles() {
    std::remove(scenarioPath().c_str());
    std::remove(transcriptPath().c_str());
    ::rmdir(directory_.c_str());
  }
  std::string scenarioPath() const { return directory_ + "/scenario.json"; }
  std::string transcriptPath() const { return directory_ + "/transcript.jsonl"; }
  std::string transcript() const {
    std::ifstream file(transcriptPath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  std::string directory_;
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

}  // namespace
