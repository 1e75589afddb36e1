// The vocabulary of the `kind` of an error event, each text spelled once.
// The command loop sends its own faults under these; the turn's failures get
// theirs from classify (error_classification.h).
// Thread-safety: constants only.
#pragma once

#include <string_view>

namespace bridge::errorKind {

inline constexpr std::string_view invalidRequest = "invalid_request";
inline constexpr std::string_view concurrentRequests = "concurrent_requests";
inline constexpr std::string_view generationFailed = "generation_failed";
inline constexpr std::string_view unavailable = "unavailable";
inline constexpr std::string_view contextWindow = "context_window";
inline constexpr std::string_view rateLimited = "rate_limited";
inline constexpr std::string_view guardrail = "guardrail";
inline constexpr std::string_view decoding = "decoding";
inline constexpr std::string_view toolFailed = "tool_failed";
inline constexpr std::string_view unsupportedSchema = "unsupported_schema";
inline constexpr std::string_view unsupportedLanguage = "unsupported_language";

}  // namespace bridge::errorKind
