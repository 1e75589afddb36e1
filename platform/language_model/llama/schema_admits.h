// What a rule admits, kept beside it: enough to tell "oneOf" alternatives
// apart, since "exactly one" can only be written as a plain choice when no
// value can pass two of them. Used by the schema writer. Thread-safety:
// plain values; admitsOf gathers through the caller's document.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/language_model/llama/schema_document.h"
#include "platform/language_model/llama/schema_shape.h"

namespace platform::lm::llama {

// At least every value a rule admits.
struct Admits {
  unsigned types = 0;                               // TypeBit
  std::optional<std::set<std::string>> literals;   // when only these values (canonicalLiteral) pass
  bool closedObject = false;                        // objects: only the members below may appear
  std::map<std::string, std::set<std::string>> requiredLiterals;  // objects: a required member held to literals
  std::set<std::string> requiredNames;
  std::set<std::string> memberNames;
};

// True only when no JSON value can pass both.
bool provablyDisjoint(const Admits& a, const Admits& b);

// What exactly `values` admit.
Admits literalAdmits(const std::vector<nlohmann::json>& values);

// What `shape` admits, read from its keywords without writing it (for a
// recursion the writer cut short: what it would admit further down).
// `level` counts the choices opened on the way.
Admits admitsOf(SchemaDocument& document, Shape shape, size_t level);

}  // namespace platform::lm::llama
