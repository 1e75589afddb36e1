// The bounds every grammar of the schema writer keeps, and the one error it
// throws: a schema it cannot write as a grammar that admits exactly its
// values, within these bounds. Shared by every part of the writer and by
// the tests that probe the bounds. Thread-safety: constants and a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/gbnf_rules.h"

namespace platform::lm::llama {

// Every answer the grammar admits is finite: where a schema sets no bound the
// grammar sets these. A schema whose own bound needs more (a "minItems"
// above maximumArrayElements) is refused rather than silently cut.
inline constexpr size_t maximumStringCharacters = 2000;  // characters of one string, escapes counting one
inline constexpr int64_t maximumArrayElements = 256;
inline constexpr size_t maximumIntegerDigits = 15;  // digits before the point of an unbounded number
inline constexpr size_t maximumFractionDigits = 15;
inline constexpr size_t maximumSchemaDepth = 64;  // nested schemas below the root
// A reference followed this often within itself admits nothing further down,
// so a recursive schema becomes finitely many rules (trees this deep).
inline constexpr size_t maximumReferenceDepth = 8;
// Nested arrays and objects in a value that a schema leaves open ({}).
inline constexpr size_t maximumAnyValueDepth = 8;
// An integer "multipleOf" is written as the list of its multiples in range.
inline constexpr size_t maximumListedMultiples = 256;
// Nesting of a schema's JSON text: deeper than any schema the writer
// follows, and shallow enough that the JSON library's recursive walks stay
// well inside a thread's stack.
inline constexpr size_t deepestText = 512;

// Throws GenerationSchemaError: the schema cannot become a grammar, for the
// reason `why`.
[[noreturn]] inline void refuseSchema(const std::string& why) {
  throw GenerationSchemaError(concat({"The schema cannot be followed as a grammar: ", why}));
}

// Throws the refusal of a schema nested deeper than maximumSchemaDepth.
[[noreturn]] inline void refuseNestingTooDeep() {
  refuseSchema(concat({"schemas nested deeper than ", std::to_string(maximumSchemaDepth)}));
}

}  // namespace platform::lm::llama
