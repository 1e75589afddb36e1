// The grammar writer for structured answers and tool arguments: turns a
// generation schema (the JSON Schema text it was decoded from, or a tree of
// DynamicGenerationSchema nodes) into GBNF that admits only JSON texts the
// schema allows (draft 2020-12: references within the document, "allOf",
// lengths, checked formats, tuples); it may admit less, within the bounds
// of schema_bounds.h, never more. Used by the llama.cpp platform's
// decodeSchema and assembleSchema (to refuse at once what it cannot express,
// by a pass that decides what the writer would without writing, and to keep
// with the schema the grammar its answers write when first needed) and by
// its sessions. Thread-safety: a SchemaGrammar belongs to one thread; the
// free functions may run anywhere (what they keep with a schema is written
// once, whichever thread asks first, and never changes after).
#pragma once

#include <mutex>
#include <optional>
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
  SchemaGrammar() = default;
  // A grammar that only decides: each add refuses exactly what the writer
  // refuses, with the same error, but keeps no rule and writes no text.
  static SchemaGrammar checking();

  // The JSON text of a JSON Schema, as the bridge hands its normalized schemas.
  std::string addSchemaText(std::string_view jsonText);
  std::string addSchemaTree(const DynamicGenerationSchema& root, const std::vector<DynamicGenerationSchema>& dependencies);
  std::string addSchema(const GenerationSchema& schema);

  // The grammar whose start rule has this body.
  std::string text(const std::string& rootBody) const { return rules_.text(rootBody); }
  // The rules added so far (every rule but the start rule), in order.
  const GbnfRules& rules() const { return rules_; }

 private:
  explicit SchemaGrammar(GbnfRules rules) : rules_(std::move(rules)) {}

  GbnfRules rules_;
};

// The grammar of a structured answer, kept with the schema this platform
// decoded or assembled: written from that schema when an answer first asks
// for it, once, however many answers (and threads) ask.
class KeptAnswerGrammar final : public GenerationSchema::Prepared {
 public:
  // Written from `source` when first asked for.
  explicit KeptAnswerGrammar(GenerationSchema::Source source) : source_(std::move(source)) {}
  // Written already.
  explicit KeptAnswerGrammar(std::string text);

  // Throws GenerationSchemaError where no grammar can hold the answers
  // (never for a schema that checkedSchema let through).
  const std::string& text() const;

 private:
  std::optional<GenerationSchema::Source> source_;
  // Not a once_flag: a refusal must leave the next ask free to write again,
  // and a once_flag whose call threw can leave that ask waiting for ever
  // where the thread library cannot unwind its once (as under
  // ThreadSanitizer). The text never changes once written.
  mutable std::mutex writing_;
  mutable bool written_ = false;
  mutable std::string text_;
};

// Throws GenerationSchemaError, with the writer's own message, exactly where
// no grammar can hold the answers of the schema; writes no grammar.
void checkSchema(const GenerationSchema::Source& source, const std::vector<DynamicGenerationSchema>& dependencies = {});

// The schema, checked now (checkSchema), with the grammar of its answers
// kept to be written when an answer first needs it.
GenerationSchema checkedSchema(GenerationSchema::Source source,
                               const std::vector<DynamicGenerationSchema>& dependencies = {});

// The grammar of a structured answer: one JSON value of `schema`; the one
// kept with the schema when there is one (written on its first use), else
// written now.
// Throws GenerationSchemaError.
std::string answerGrammar(const GenerationSchema& schema);

}  // namespace platform::lm::llama
