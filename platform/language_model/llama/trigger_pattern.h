// A lazy grammar's trigger in llama.cpp's own form: the pattern with its
// regular expression compiled, read by llama.cpp's own search (matched whole
// when it reads "^...$", else found anywhere). Made here alone because
// GCC 12 reports uninitialised members inside std::regex's compiler when
// building with the sanitizers at -O1 (a false report that -Werror would
// turn into a failed build); trigger_pattern.cpp is built without it.
// Used by the grammar sampler. Thread-safety: a pure function.
#pragma once

#include <string>

#include "llama-grammar.h"

namespace platform::lm::llama {

// Throws std::regex_error when `pattern` is no regular expression.
llama_grammar_trigger_pattern triggerPattern(const std::string& pattern);

}  // namespace platform::lm::llama
