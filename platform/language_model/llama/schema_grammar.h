// The grammar writer for structured answers and tool arguments: turns a
// generation schema (the JSON Schema text it was decoded from, or a tree of
// DynamicGenerationSchema nodes) into GBNF that admits only JSON texts the
// schema allows (draft 2020-12: references within the document, "allOf",
// lengths, checked formats, tuples); it may admit less, within the bounds
// of schema_bounds.h, never more. Used by the llama.cpp platform's
// decodeSchema and assembleSchema (to refuse what it cannot express, and to
// keep the grammar with the schema for its answers) and by its sessions.
// Thread-safety: a SchemaGrammar belongs to one thread; the free functions
// may run anywhere (what they keep with a schema is immutable).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/gbnf_rules.h"
#include "platform/language_model/llama/schema_bounds.h"

namespace platform::lm::llama {

// Collects the rules of one grammar. Each add returns the name of the rule
// that admits one value of that schema. Throws GenerationSchemaError for a
// schema it cannot express exactly; nothing it wrote before is lost.
class SchemaGrammar {
 public:
  // The JSON text of a JSON Schema, as the bridge hands its normalized schemas.
  std::string addSchemaText(std::string_view jsonText);
  std::string addSchemaTree(const DynamicGenerationSchema& root, const std::vector<DynamicGenerationSchema>& dependencies);
  std::string addSchema(const GenerationSchema& schema);

  // The grammar whose start rule has this body.
  std::string text(const std::string& rootBody) const { return rules_.text(rootBody); }

 private:
  GbnfRules rules_;
};

// The grammar of a structured answer, written when this platform decoded
// or assembled its schema and kept with it.
struct WrittenAnswerGrammar final : GenerationSchema::Prepared {
  explicit WrittenAnswerGrammar(std::string text) : text(std::move(text)) {}
  std::string text;
};

// The schema with the grammar of its answers, written now: throws
// GenerationSchemaError where no grammar can hold them.
GenerationSchema writtenSchema(GenerationSchema::Source source,
                               const std::vector<DynamicGenerationSchema>& dependencies = {});

// The grammar of a structured answer: one JSON value of `schema`; the one
// kept with the schema when there is one, else written now.
// Throws GenerationSchemaError.
std::string answerGrammar(const GenerationSchema& schema);

}  // namespace platform::lm::llama
