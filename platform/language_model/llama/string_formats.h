// The string formats a grammar checks ("date", "time", "date-time", "uuid",
// "ipv4", "email"), each as the rules of its characters between the quotes
// and the lengths those can have. Any other format is an annotation and
// constrains nothing. Used by the schema writer. Thread-safety: the table is
// constant; formatRule writes into the caller's rules.
#pragma once

#include <cstddef>
#include <string>

#include "platform/language_model/llama/gbnf_rules.h"

namespace platform::lm::llama {

struct CheckedFormat {
  const char* name;
  size_t shortest;  // characters between the quotes
  size_t longest;
};

// The format of this name, or nullptr when the grammar does not check it.
const CheckedFormat* checkedFormat(const std::string& name);

// The rule of a format's characters between the quotes.
// REQUIRES: checkedFormat(name).
std::string formatRule(GbnfRules& rules, const std::string& name);

}  // namespace platform::lm::llama
