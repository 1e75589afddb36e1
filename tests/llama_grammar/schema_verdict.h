// What the schema grammar writer decides about a schema, and what the check
// that decodeSchema runs decides about it: a grammar, or the message it is
// refused with. The check writes nothing, so only this says it agrees with
// the writer. Thread-safety: pure functions.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/language_model/llama/schema_grammar.h"

namespace platform::lm::llama {

struct SchemaVerdict {
  bool accepted = false;
  std::string refusal;  // the error's message when not accepted
  bool operator==(const SchemaVerdict&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SchemaVerdict& verdict) {
  return out << (verdict.accepted ? std::string("accepted") : "refused: " + verdict.refusal);
}

inline SchemaVerdict verdictOf(const std::function<void()>& decide) {
  try {
    decide();
    return {true, {}};
  } catch (const GenerationSchemaError& refused) {
    return {false, refused.what()};
  }
}

// The writer's verdict: it writes the whole grammar.
inline SchemaVerdict writerVerdict(const GenerationSchema::Source& source,
                                   const std::vector<DynamicGenerationSchema>& dependencies = {}) {
  return verdictOf([&] {
    SchemaGrammar grammar;
    const auto* decoded = std::get_if<GenerationSchema::DecodedFromJSON>(&source);
    const std::string rule = decoded ? grammar.addSchemaText(decoded->text)
                                     : grammar.addSchemaTree(std::get<GenerationSchema::Assembled>(source).root,
                                                             dependencies);
    static_cast<void>(grammar.text(rule));
  });
}

inline SchemaVerdict checkVerdict(const GenerationSchema::Source& source,
                                  const std::vector<DynamicGenerationSchema>& dependencies = {}) {
  return verdictOf([&] { checkSchema(source, dependencies); });
}

// Fails the running test where the check and the writer disagree.
inline void expectCheckAgrees(const GenerationSchema::Source& source,
                              const std::vector<DynamicGenerationSchema>& dependencies = {}) {
  EXPECT_EQ(checkVerdict(source, dependencies), writerVerdict(source, dependencies));
}

}  // namespace platform::lm::llama
