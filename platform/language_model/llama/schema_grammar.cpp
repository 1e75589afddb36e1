/*
 * Turns generation schemas into grammar text and decides when that work is done. checkedSchema
 * first runs the writer on a grammar that keeps nothing, so a refusal surfaces at once, and then
 * attaches a KeptAnswerGrammar. answerGrammar later asks that object for its text, which is
 * written on the first request and reused, or writes afresh when the schema carries none. JSON
 * text goes through SchemaDocument and SchemaWriter, trees through treeRule.
 */
#include "platform/language_model/llama/schema_grammar.h"

#include <memory>
#include <set>
#include <variant>

#include "platform/language_model/llama/json_value_rules.h"
#include "platform/language_model/llama/schema_document.h"
#include "platform/language_model/llama/schema_writer.h"
#include "platform/language_model/llama/tree_grammar.h"

namespace platform::lm::llama {

SchemaGrammar SchemaGrammar::checking() { return SchemaGrammar(GbnfRules::keepingNothing()); }

std::string SchemaGrammar::addSchemaText(std::string_view jsonText) {
  SchemaDocument document(jsonText);
  const Compiled compiled = SchemaWriter(rules_, document).meet({document.root()}, 0);
  // Refused here so that the caller is not handed a rule that no answer could match.
  if (compiled.empty()) refuseSchema("a schema that admits no value the grammar can write");
  return compiled.rule;
}

std::string SchemaGrammar::addSchemaTree(const DynamicGenerationSchema& root,
                                         const std::vector<DynamicGenerationSchema>& dependencies) {
  // No node of a tree refers to another by name, so the dependencies add no
  // rule; they must still be named schemas the grammar could express.
  std::set<std::string> names;
  for (const DynamicGenerationSchema& dependency : dependencies) {
    const auto* object = std::get_if<DynamicGenerationSchema::Object>(&dependency.node());
    const auto* choice = std::get_if<DynamicGenerationSchema::AnyOf>(&dependency.node());
    // Object and choice names share one set, so an object and a choice of the same name clash too.
    if (!object && !choice) refuseSchema("a dependency that has no name");
    if (!names.insert(object ? object->name : choice->name).second) refuseSchema("two dependencies of one name");
    // A scratch grammar for each dependency lets its refusals through while rules_ stays untouched
    // until all of them have passed.
    GbnfRules scratch = GbnfRules::keepingNothing();
    JsonValueRules values(scratch);
    treeRule(values, dependency, 0);
  }
  JsonValueRules values(rules_);
  return treeRule(values, root, 0);
}

// An assembled source supplies only its root here; dependencies are checked when they are handed
// to checkSchema.
std::string SchemaGrammar::addSchema(const GenerationSchema& schema) {
  if (const auto* decoded = std::get_if<GenerationSchema::DecodedFromJSON>(&schema.source())) {
    return addSchemaText(decoded->text);
  }
  return addSchemaTree(std::get<GenerationSchema::Assembled>(schema.source()).root, {});
}

namespace {

std::string writtenAnswerGrammar(const GenerationSchema::Source& source) {
  SchemaGrammar grammar;
  const auto* decoded = std::get_if<GenerationSchema::DecodedFromJSON>(&source);
  const std::string value = decoded ? grammar.addSchemaText(decoded->text)
                                    : grammar.addSchemaTree(std::get<GenerationSchema::Assembled>(source).root, {});
  return grammar.text(value);
}

}  // namespace

// source_ stays empty, so written_ must start true: text() would otherwise dereference a missing
// source.
KeptAnswerGrammar::KeptAnswerGrammar(std::string text) : written_(true), text_(std::move(text)) {}

const std::string& KeptAnswerGrammar::text() const {
  // Held while writing, so threads that ask meanwhile wait and then find the finished text. The
  // returned reference outlives the lock but not this object.
  const std::lock_guard lock(writing_);
  if (!written_) {
    // A refusal throws before anything is kept: the next ask writes again
    // (and is refused again).
    text_ = writtenAnswerGrammar(*source_);
    written_ = true;
  }
  return text_;
}

void checkSchema(const GenerationSchema::Source& source, const std::vector<DynamicGenerationSchema>& dependencies) {
  SchemaGrammar check = SchemaGrammar::checking();
  if (const auto* decoded = std::get_if<GenerationSchema::DecodedFromJSON>(&source)) {
    check.addSchemaText(decoded->text);
  } else {
    check.addSchemaTree(std::get<GenerationSchema::Assembled>(source).root, dependencies);
  }
}

GenerationSchema checkedSchema(GenerationSchema::Source source,
                               const std::vector<DynamicGenerationSchema>& dependencies) {
  checkSchema(source, dependencies);
  // Copies the source, so it must come before the move on the next line.
  auto kept = std::make_shared<const KeptAnswerGrammar>(source);
  return GenerationSchema(std::move(source), std::move(kept));
}

std::string answerGrammar(const GenerationSchema& schema) {
  // The cast gives null both when nothing was prepared and when it is of another kind; the grammar
  // is then written anew on each call.
  if (const auto* kept = dynamic_cast<const KeptAnswerGrammar*>(schema.prepared())) return kept->text();
  return writtenAnswerGrammar(schema.source());
}

}  // namespace platform::lm::llama
