#include "platform/language_model/llama/schema_grammar.h"

#include <memory>
#include <set>
#include <variant>

#include "platform/language_model/llama/json_value_rules.h"
#include "platform/language_model/llama/schema_document.h"
#include "platform/language_model/llama/schema_writer.h"
#include "platform/language_model/llama/tree_grammar.h"

namespace platform::lm::llama {

std::string SchemaGrammar::addSchemaText(std::string_view jsonText) {
  SchemaDocument document(jsonText);
  const Compiled compiled = SchemaWriter(rules_, document).meet({document.root()}, 0);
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
    if (!object && !choice) refuseSchema("a dependency that has no name");
    if (!names.insert(object ? object->name : choice->name).second) refuseSchema("two dependencies of one name");
    GbnfRules scratch;
    JsonValueRules values(scratch);
    treeRule(values, dependency, 0);
  }
  JsonValueRules values(rules_);
  return treeRule(values, root, 0);
}

std::string SchemaGrammar::addSchema(const GenerationSchema& schema) {
  if (const auto* decoded = std::get_if<GenerationSchema::DecodedFromJSON>(&schema.source())) {
    return addSchemaText(decoded->text);
  }
  return addSchemaTree(std::get<GenerationSchema::Assembled>(schema.source()).root, {});
}

GenerationSchema writtenSchema(GenerationSchema::Source source,
                               const std::vector<DynamicGenerationSchema>& dependencies) {
  SchemaGrammar grammar;
  const auto* decoded = std::get_if<GenerationSchema::DecodedFromJSON>(&source);
  const std::string value = decoded ? grammar.addSchemaText(decoded->text)
                                    : grammar.addSchemaTree(std::get<GenerationSchema::Assembled>(source).root,
                                                            dependencies);
  auto written = std::make_shared<const WrittenAnswerGrammar>(grammar.text(value));
  return GenerationSchema(std::move(source), std::move(written));
}

std::string answerGrammar(const GenerationSchema& schema) {
  if (const auto* kept = dynamic_cast<const WrittenAnswerGrammar*>(schema.prepared())) return kept->text;
  SchemaGrammar grammar;
  const std::string value = grammar.addSchema(schema);
  return grammar.text(value);
}

}  // namespace platform::lm::llama
