// A fixture for process tests of quor-ai-helper on a model run by llama.cpp:
// a temporary folder that the child takes as its home and XDG data and cache folders,
// where a test installs a generated model (tests/support/test_model.h), and
// the helpers that speak to the child and check how it ended.
// QUOR_AI_HELPER_PATH names the program under test.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/test_model.h"

namespace llama_process {

namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::ExitStatus;
using test_support::TestModel;

inline const std::string kDone = R"({"t":"done"})";
constexpr auto kLineTimeout = std::chrono::seconds(60);

// A delta event line; `escapedText` is already in the line's JSON form.
inline std::string delta(const std::string& escapedText) {
  return R"({"t":"delta","text":")" + escapedText + R"("})";
}
// A start command line carrying `fields` (members after "t").
inline std::string startCommand(const std::string& fields) { return "{\"t\":\"start\"," + fields + "}\n"; }

class LlamaProcessTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(dataHome());
  }
  fs::path dataHome() const { return root_ / "data"; }
  fs::path systemData() const { return root_ / "system"; }
  // Where the user's model goes: the first place the platform looks.
  fs::path installed() const { return dataHome() / "quor" / "model.gguf"; }
  void install(TestModel& model) const { model.write(installed()); }

  ChildProcess start() const {
    return ChildProcess(QUOR_AI_HELPER_PATH, {},
                        {"XDG_DATA_HOME=" + dataHome().string(), "XDG_DATA_DIRS=" + systemData().string(),
                         "HOME=" + root_.string(), "XDG_CACHE_HOME=" + (root_ / "cache").string()});
  }

  // Writes `input`, closes standard input if asked, and returns every line
  // until the process ends by itself, checking that it ended cleanly.
  std::vector<std::string> converse(const std::string& input, bool closeInput = false) const {
    ChildProcess child = start();
    EXPECT_TRUE(child.write(input));
    if (closeInput) child.closeStdin();
    const auto lines = child.readAllLines(kLineTimeout);
    EXPECT_TRUE(lines.has_value()) << "the process did not end";
    expectCleanExit(child);
    return lines.value_or(std::vector<std::string>{});
  }

  // Exit status 0 and nothing on standard error, whatever path was taken.
  static void expectCleanExit(ChildProcess& child) {
    const std::optional<ExitStatus> status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, (ExitStatus{true, 0})) << describe(*status);
    EXPECT_EQ(child.standardError(), "");
  }

  const test_support::ScratchFolder scratch_{"quor-llama"};
  const fs::path root_ = scratch_.path();
};

}  // namespace llama_process
