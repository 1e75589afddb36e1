// std::regex's compiler draws GCC 12's false -Wmaybe-uninitialized report
// under the sanitizers (see the header); this file holds nothing else.
// Clang has no such warning (and refuses to hear of it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "platform/language_model/llama/trigger_pattern.h"

#include <regex>

namespace platform::lm::llama {

llama_grammar_trigger_pattern triggerPattern(const std::string& pattern) {
  return llama_grammar_trigger_pattern{pattern, std::regex(pattern)};
}

}  // namespace platform::lm::llama
