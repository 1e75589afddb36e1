// Unit tests of classify (every row, on systems before and from 27.0) and of
// errorMessage, the text an error event carries.
#include "quor_ai_helper/error_classification.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "quor_ai_helper/context_budget.h"
#include "quor_ai_helper/schema_error.h"

namespace bridge {
namespace {

namespace lm = platform::lm;

// Turns typed errors into exception pointers, passes them to classify under several system
// versions and to errorMessage, and compares the strings that come back. In the classification
// table a row holds one error and two expected kinds, one for 26.x systems and one for 27.0 and
// later. The rows whose two kinds differ hold a LanguageModelError, SystemLanguageModelError,
// LanguageModelSessionError or ParsingError, and before 27 these all read as generation_failed.
// The tests share no state, and rows do not depend on their order.
template <typename Error>
std::exception_ptr thrown(Error error) {
  // The stored exception has the static type deduced for the argument. An error passed through a
  // reference to its base would be sliced to that base and could match another row. A plain int
  // works too, which the "not an exception" row relies on.
  return std::make_exception_ptr(std::move(error));
}

// The text is the same for each case, so only the case can tell these rows apart.
std::exception_ptr generation(lm::GenerationError::Case errorCase) {
  return thrown(lm::GenerationError(errorCase, "g"));
}
std::exception_ptr languageModel(lm::LanguageModelError::Case errorCase) {
  return thrown(lm::LanguageModelError(errorCase, "l"));
}

struct ClassifyRow {
  std::string label;
  std::exception_ptr error;
  // Expected kind for the 26.x versions; from27 holds the one for 27.0 and later.
  std::string before27;
  std::string from27;
};

TEST(Classify, EveryRowBeforeAndFrom27) {
  using G = lm::GenerationError::Case;
  using L = lm::LanguageModelError::Case;
  // Nothing here walks the platform enums, so a new case is covered only once it gets its own row.
  // The int and the null pointer check that classify still returns a kind when there is no
  // exception object to inspect.
  const std::vector<ClassifyRow> rows = {
      {"context budget", thrown(ContextBudgetError(5000, 2304, 4096)), "context_window", "context_window"},
      {"generation: context window", generation(G::exceededContextWindowSize), "context_window", "context_window"},
      {"generation: assets", generation(G::assetsUnavailable), "unavailable", "unavailable"},
      {"generation: guardrail", generation(G::guardrailViolation), "guardrail", "guardrail"},
      {"generation: refusal", generation(G::refusal), "guardrail", "guardrail"},
      {"generation: guide", generation(G::unsupportedGuide), "unsupported_schema", "unsupported_schema"},
      {"generation: language", generation(G::unsupportedLanguageOrLocale), "unsupported_language",
       "unsupported_language"},
      {"generation: decoding", generation(G::decodingFailure), "decoding", "decoding"},
      {"generation: rate", generation(G::rateLimited), "rate_limited", "rate_limited"},
      {"generation: concurrent", generation(G::concurrentRequests), "concurrent_requests", "concurrent_requests"},
      {"generation: other case", generation(G::unknown), "generation_failed", "generation_failed"},
      {"language model: context", languageModel(L::contextSizeExceeded), "generation_failed", "context_window"},
      {"language model: rate", languageModel(L::rateLimited), "generation_failed", "rate_limited"},
      {"language model: guardrail", languageModel(L::guardrailViolation), "generation_failed", "guardrail"},
      {"language model: refusal", languageModel(L::refusal), "generation_failed", "guardrail"},
      {"language model: capability", languageModel(L::unsupportedCapability), "generation_failed",
       "unsupported_schema"},
      {"language model: transcript", languageModel(L::unsupportedTranscriptContent), "generation_failed",
       "unsupported_schema"},
      {"language model: guide", languageModel(L::unsupportedGenerationGuide), "generation_failed",
       "unsupported_schema"},
      {"language model: language", languageModel(L::unsupportedLanguageOrLocale), "generation_failed",
       "unsupported_language"},
      {"language model: timeout", languageModel(L::timeout), "generation_failed", "generation_failed"},
      {"language model: other case", languageModel(L::unknown), "generation_failed", "generation_failed"},
      {"system language model", thrown(lm::SystemLanguageModelError("s")), "generation_failed", "unavailable"},
      {"session", thrown(lm::LanguageModelSessionError("s")), "generation_failed", "concurrent_requests"},
      {"parsing", thrown(lm::ParsingError("p")), "generation_failed", "decoding"},
      {"bridge schema", thrown(SchemaError::notAnObject("x")), "unsupported_schema", "unsupported_schema"},
      {"platform schema", thrown(lm::GenerationSchemaError("s")), "unsupported_schema", "unsupported_schema"},
      {"tool call", thrown(lm::ToolCallError("t")), "tool_failed", "tool_failed"},
      {"cancellation", thrown(lm::CancellationError("c")), "generation_failed", "generation_failed"},
      {"other platform error", thrown(lm::OtherError("o")), "generation_failed", "generation_failed"},
      {"standard exception", thrown(std::runtime_error("r")), "generation_failed", "generation_failed"},
      {"not an exception", thrown(42), "generation_failed", "generation_failed"},
      {"null", std::exception_ptr(), "generation_failed", "generation_failed"},
  };
  // 26.9 and 27.0 sit on either side of the change. A high minor number must not count as 27, and
  // 27.2 and 28.0 show that the newer kinds hold from 27.0 on and not just for that one version.
  const std::vector<lm::OperatingSystemVersion> before27 = {{26, 0}, {26, 4}, {26, 9}};
  const std::vector<lm::OperatingSystemVersion> from27 = {{27, 0}, {27, 2}, {28, 0}};
  for (const ClassifyRow& row : rows) {
    SCOPED_TRACE(row.label);
    // Inspecting an exception pointer does not use it up, so one row's error serves all six calls.
    for (lm::OperatingSystemVersion system : before27) EXPECT_EQ(classify(row.error, system), row.before27);
    for (lm::OperatingSystemVersion system : from27) EXPECT_EQ(classify(row.error, system), row.from27);
  }
}

TEST(ErrorMessage, EachErrorsOwnTextForm) {
  // ContextBudgetError takes the token count, the input budget and the window size in that order:
  // 5000 against 2304 of 4096, which leaves 1792 for the rest. SchemaError yields its quoted and
  // escaped text form, while the platform errors and runtime_error yield their bare text. A value
  // that is no exception, or a null pointer, has no text to give and falls back to a fixed one.
  const std::vector<std::pair<std::exception_ptr, std::string>> rows = {
      {thrown(ContextBudgetError(5000, 2304, 4096)),
       "Chat input contains 5000 tokens; the input budget is 2304 of 4096, reserving tool results and a response."},
      {thrown(SchemaError::notAnObject("a\"b")), R"(invalid("schema for a\"b is not an object"))"},
      {thrown(lm::GenerationError(lm::GenerationError::Case::refusal, "The model refused.")), "The model refused."},
      {thrown(lm::ToolCallError("no tool named x")), "no tool named x"},
      {thrown(std::runtime_error("boom")), "boom"},
      {thrown(42), "unknown error"},
      {std::exception_ptr(), "unknown error"},
  };
  for (const auto& [error, message] : rows) {
    SCOPED_TRACE(message);
    EXPECT_EQ(errorMessage(error), message);
  }
}

}  // namespace
}  // namespace bridge
