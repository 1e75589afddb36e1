// The context budget: before a turn that offers tools, the input (instructions,
// prompt and tool definitions) must leave room in the model's context window
// for tool results and the answer. Used by the turn runner once per turn.
// Thread-safety: validateChatContext keeps no state; ContextBudgetError is an
// immutable value.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/language_model/language_model.h"

namespace bridge {

// What is kept free of the context window when tools are offered, subtracted
// in this order; the first is also the response-token limit of such a turn.
inline constexpr int64_t responseReserveTokens = 768;
inline constexpr int64_t toolResultsReserveTokens = 512;
inline constexpr int64_t toolCallsReserveTokens = 512;

class ContextBudgetError : public std::exception {
 public:
  ContextBudgetError(int64_t inputTokens, int64_t budget, int64_t contextSize);

  int64_t inputTokens() const { return inputTokens_; }
  int64_t budget() const { return budget_; }
  int64_t contextSize() const { return contextSize_; }
  // "Chat input contains N tokens; the input budget is B of C, reserving tool
  // results and a response."
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int64_t inputTokens_;
  int64_t budget_;
  int64_t contextSize_;
  std::string description_;
};

// The input budget of a context window: the window less the three reserves,
// never below 0.
int64_t inputBudget(int64_t contextSize);

// Returns at once when `tools` is empty or the system predates token counting
// (26.4). Otherwise counts instructions, prompt and tools in that order and
// throws ContextBudgetError when their sum exceeds inputBudget of the model's
// context size (equal passes). A failing count's error propagates unchanged.
void validateChatContext(const platform::lm::SystemLanguageModel& model, platform::lm::OperatingSystemVersion system,
                         const std::string& instructions, const std::string& prompt,
                         const platform::lm::Tools& tools);

}  // namespace bridge
