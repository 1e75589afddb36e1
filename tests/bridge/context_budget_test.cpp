// Unit tests of validateChatContext and ContextBudgetError against a model
// that records the counts it is asked for.
#include "quor_ai_helper/context_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace bridge {
namespace {

namespace lm = platform::lm;

// Tests set the public fields, run the check, then compare asked with the calls they expect, in
// order.
class RecordingModel : public lm::SystemLanguageModel {
 public:
  int64_t instructionsTokens = 0;
  int64_t promptTokens = 0;
  int64_t toolsTokens = 0;
  int64_t window = 4096;
  // Which count throws: "instructions", "prompt" or "tools".
  std::optional<std::string> failingCount;

  // Mutable because the model's interface is const, yet every count and size request has to be
  // logged.
  mutable std::vector<std::string> asked;

  lm::Availability availability() const override { return {true, lm::UnavailableReason::other}; }
  int64_t contextSize() const override {
    asked.push_back("contextSize");
    return window;
  }
  // The logged entry includes the text, so "instructions:I" and "prompt:P" also prove that the two
  // strings were not swapped.
  int64_t tokenCount(const lm::Instructions& instructions) const override {
    return count("instructions:" + instructions.text, "instructions", instructionsTokens);
  }
  int64_t tokenCount(const lm::Prompt& prompt) const override {
    return count("prompt:" + prompt.text, "prompt", promptTokens);
  }
  int64_t tokenCount(const lm::Tools& tools) const override {
    return count("tools:" + std::to_string(tools.size()), "tools", toolsTokens);
  }

 private:
  // Logs before throwing, so a failing count still appears in asked. An empty failingCount equals
  // no string, so by default nothing throws.
  int64_t count(std::string call, const std::string& which, int64_t tokens) const {
    asked.push_back(std::move(call));
    if (failingCount == which) throw lm::GenerationError(lm::GenerationError::Case::rateLimited, "busy");
    return tokens;
  }
};

// Serves only to make a tool list non-empty; the budget tests never need its call result.
class NamedTool : public lm::Tool {
 public:
  std::string name() const override { return "lookup"; }
  std::string description() const override { return "looks up"; }
  lm::GenerationSchema parameters() const override {
    return lm::GenerationSchema(lm::GenerationSchema::DecodedFromJSON{"{}"});
  }
  std::string call(const lm::GeneratedContent&) override { return ""; }
};

const lm::Tools oneTool{std::make_shared<NamedTool>()};

// One call of validateChatContext: the system, the token counts the model will report, and the
// expected outcome. An empty asked means the model must not be consulted at all.
struct BudgetRow {
  std::string label;
  lm::OperatingSystemVersion system;
  bool withTools;
  int64_t instructions, prompt, tools, window;
  std::optional<std::string> refusal;  // the expected message; nothing: accepted
  std::vector<std::string> asked;
};

TEST(ValidateChatContext, MeasuresTurnsWithToolsFrom26_4) {
  // All three counts are taken before the window size is read.
  const std::vector<std::string> measured = {"instructions:I", "prompt:P", "tools:1", "contextSize"};
  // The budget is the window minus 1792, but at least 0, and only a larger sum is refused. With
  // 4096 it is 2304: 2000 + 300 + 4 passes, one more tool token makes 2305 and fails. With a
  // window of 0 the budget is 0, and an input of 0 still passes.
  const std::vector<BudgetRow> rows = {
      {"exactly the budget passes", {27, 0}, true, 2000, 300, 4, 4096, std::nullopt, measured},
      {"one over the budget fails", {27, 0}, true, 2000, 300, 5, 4096,
       "Chat input contains 2305 tokens; the input budget is 2304 of 4096, reserving tool results and a response.",
       measured},
      {"26.4 is measured", {26, 4}, true, 0, 0, 2305, 4096,
       "Chat input contains 2305 tokens; the input budget is 2304 of 4096, reserving tool results and a response.",
       measured},
      {"a window of the reserves alone leaves 0", {27, 0}, true, 0, 1, 0, 1792,
       "Chat input contains 1 tokens; the input budget is 0 of 1792, reserving tool results and a response.",
       measured},
      {"a tiny window leaves 0, not less", {27, 0}, true, 1, 0, 0, 100,
       "Chat input contains 1 tokens; the input budget is 0 of 100, reserving tool results and a response.",
       measured},
      {"nothing fits nothing", {27, 0}, true, 0, 0, 0, 0, std::nullopt, measured},
      {"one token over the reserves", {27, 0}, true, 1, 0, 0, 1793, std::nullopt, measured},
      {"a larger window", {28, 1}, true, 100000, 0, 0, 101792, std::nullopt, measured},
      {"no tools: never measured", {27, 0}, false, 1000000, 1000000, 0, 4096, std::nullopt, {}},
      {"before 26.4: never measured", {26, 3}, true, 1000000, 1000000, 1000000, 4096, std::nullopt, {}},
      {"26.0: never measured", {26, 0}, true, 1000000, 0, 0, 4096, std::nullopt, {}},
  };
  for (const BudgetRow& row : rows) {
    SCOPED_TRACE(row.label);
    RecordingModel model;
    model.instructionsTokens = row.instructions;
    model.promptTokens = row.prompt;
    model.toolsTokens = row.tools;
    model.window = row.window;
    try {
      validateChatContext(model, row.system, "I", "P", row.withTools ? oneTool : lm::Tools{});
      // Reached only when nothing was thrown, so a row that names a refusal fails here.
      EXPECT_FALSE(row.refusal.has_value()) << "accepted";
    } catch (const ContextBudgetError& error) {
      // If a row meant to pass is refused, the placeholder differs from the real message and the
      // failure prints both.
      EXPECT_EQ(error.description(), row.refusal.value_or("<accepted>"));
      EXPECT_EQ(error.inputTokens(), row.instructions + row.prompt + row.tools);
      EXPECT_EQ(error.contextSize(), row.window);
    }
    // Placed after the try block so that the calls are compared for accepted and refused rows
    // alike.
    EXPECT_EQ(model.asked, row.asked);
  }
}

// Counts run in the order instructions, prompt, tools. The first one to throw ends the check, so
// later counts and the window size are never requested.
TEST(ValidateChatContext, FailingCountPropagatesAndStopsCounting) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"instructions", {"instructions:I"}},
      {"prompt", {"instructions:I", "prompt:P"}},
      {"tools", {"instructions:I", "prompt:P", "tools:1"}},
  };
  for (const auto& [failing, asked] : rows) {
    SCOPED_TRACE(failing);
    RecordingModel model;
    model.failingCount = failing;
    try {
      // 26.4 is the lowest version that measures; with an older one, or without the tool, no count
      // would run and nothing could fail.
      validateChatContext(model, {26, 4}, "I", "P", oneTool);
      ADD_FAILURE() << "no error";
    } catch (const lm::GenerationError& error) {
      EXPECT_EQ(error.errorCase, lm::GenerationError::Case::rateLimited);
      EXPECT_EQ(error.description(), "busy");
    }
    EXPECT_EQ(model.asked, asked);
  }
}

TEST(ContextBudgetError, MessageAndFields) {
  struct Row {
    int64_t inputTokens, budget, contextSize;
    std::string message;
  };
  // The constructor takes its numbers as given: negative values and both int64_t extremes appear
  // in the message and the getters without clamping.
  const std::vector<Row> rows = {
      {5000, 2304, 4096,
       "Chat input contains 5000 tokens; the input budget is 2304 of 4096, reserving tool results and a response."},
      {-5, 0, -1, "Chat input contains -5 tokens; the input budget is 0 of -1, reserving tool results and a response."},
      {std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::max(),
       "Chat input contains -9223372036854775808 tokens; the input budget is 0 of 9223372036854775807, reserving "
       "tool results and a response."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    ContextBudgetError error(row.inputTokens, row.budget, row.contextSize);
    EXPECT_EQ(error.description(), row.message);
    // what() must carry the same text as description(), for callers that catch it as a standard
    // exception.
    EXPECT_STREQ(error.what(), row.message.c_str());
    EXPECT_EQ(error.inputTokens(), row.inputTokens);
    EXPECT_EQ(error.budget(), row.budget);
    EXPECT_EQ(error.contextSize(), row.contextSize);
  }
}

TEST(InputBudget, ReservesAndFloor) {
  // 1793 is the first window that leaves anything: 1793 - 1792 = 1. For the smallest int64_t a
  // plain subtraction would overflow, so the floor of 0 has to hold without computing it.
  const std::vector<std::pair<int64_t, int64_t>> rows = {
      {4096, 2304}, {1793, 1}, {1792, 0}, {1, 0}, {0, 0}, {-5, 0},
      {std::numeric_limits<int64_t>::min(), 0},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 1792},
  };
  for (const auto& [window, budget] : rows) {
    SCOPED_TRACE(window);
    EXPECT_EQ(inputBudget(window), budget);
  }
}

// With wrapping addition, max + max gives -2 and the tool token makes it -1, which is below the
// budget of 2304 and would be accepted. The sum must therefore be kept from overflowing, and the
// call must end in a refusal.
TEST(ValidateChatContext, HugeCountsDoNotWrapIntoAcceptance) {
  RecordingModel model;
  model.instructionsTokens = std::numeric_limits<int64_t>::max();
  model.promptTokens = std::numeric_limits<int64_t>::max();
  model.toolsTokens = 1;
  EXPECT_THROW(validateChatContext(model, {27, 0}, "I", "P", oneTool), ContextBudgetError);
}

}  // namespace
}  // namespace bridge
