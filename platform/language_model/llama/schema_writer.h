// The grammar writer for JSON Schema documents: the rule of the values that
// pass every schema that applies, written from their gathered Shape; each
// "anyOf"/"oneOf" a choice between alternatives ("oneOf" only where they
// are provably apart), each part of a value from the JSON value rules. It
// may admit less than the schema, within the bounds, never more.
// Used by SchemaGrammar. Thread-safety: belongs to one grammar's thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/language_model/llama/gbnf_rules.h"
#include "platform/language_model/llama/json_value_rules.h"
#include "platform/language_model/llama/schema_admits.h"
#include "platform/language_model/llama/schema_document.h"
#include "platform/language_model/llama/schema_shape.h"

namespace platform::lm::llama {

// A rule, or nothing when the schema admits no value at all (a "false"
// schema, a contradiction): the places that use it drop it or fail with it.
struct Compiled {
  std::string rule;
  Admits admits;
  bool empty() const { return rule.empty(); }
};

class SchemaWriter {
 public:
  // REQUIRES: `rules` and `document` outlive the writer.
  SchemaWriter(GbnfRules& rules, SchemaDocument& document) : values_(rules), document_(document) {}

  // The one rule of the values that pass every schema of `schemas`, at
  // `depth` schemas below the root. Refuses (GenerationSchemaError) what it
  // cannot write exactly.
  Compiled meet(const std::vector<Sub>& schemas, size_t depth);

 private:
  Compiled fromShape(Shape shape, size_t depth);
  Compiled fromChoice(Shape shape, size_t depth);
  Compiled fromLiterals(const Shape& shape);
  std::optional<std::string> numberPart(const Shape& shape);
  std::optional<std::string> stringPart(const Shape& shape);
  std::optional<std::string> arrayPart(const Shape& shape, size_t depth);
  std::optional<Compiled> objectPart(const Shape& shape, size_t depth);

  JsonValueRules values_;
  SchemaDocument& document_;
  std::map<std::string, Compiled> meets_;  // by the schemas met and the depth
};

}  // namespace platform::lm::llama
