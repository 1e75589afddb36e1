// std::regex's compiler draws GCC 12's false -Wmaybe-uninitialized report
// under the sanitizers (see the header); this file holds nothing else.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "platform/language_model/llama/trigger_pattern.h"

#include <regex>

namespace platform::lm::llama {

llama_grammar_trigger_pattern triggerPattern(const std::string& pattern) {
  return llama_grammar_trigger_pattern{pattern, std::regex(pattern)};
}

}  // namespace platform::lm::llama
