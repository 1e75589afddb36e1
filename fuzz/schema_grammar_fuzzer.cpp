// Fuzz target for the llama.cpp platform's grammar writer, over the same
// inputs as the schema builders (an optional title, NUL, a JSON text): the
// schema as the bridge normalizes it, the raw text, the node tree the bridge's
// fallback builds from it, and a tool call over that schema. Whatever the
// writer accepts must be a grammar llama.cpp's own parser takes (parse errors
// would reach standard error at run time); everything it refuses must be a
// GenerationSchemaError, never a crash; and the check that decoding runs
// (which writes nothing) must decide the same, with the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/language_model/llama/schema_grammar.h"
#include "fuzz/schema_input.h"
#include "quor_ai_helper/generation_schema.h"
#include "quor_ai_helper/json_value.h"
#include "quor_ai_helper/schema_error.h"
#include "quor_ai_helper/schema_normalization.h"
#include "platform/language_model/llama/grammar_matcher.h"

namespace {

namespace lm = platform::lm;
using bridge::JSONValue;

void require(bool holds) {
  if (!holds) std::abort();
}

// The message a refusal gives, or nothing.
template <typename Decide>
std::optional<std::string> refusalOf(Decide decide) {
  try {
    decide();
  } catch (const lm::GenerationSchemaError& refused) {
    return std::string(refused.what());
  }
  return std::nullopt;
}

// Writes the grammar of `source`; a refusal is fine, a grammar llama.cpp
// refuses is not, nor a check that decides otherwise.
std::optional<platform::lm::llama::GrammarMatcher> checked(const lm::GenerationSchema::Source& source) {
  std::string grammar;
  const std::optional<std::string> refusal =
      refusalOf([&] { grammar = lm::llama::answerGrammar(lm::GenerationSchema(source)); });
  require(refusalOf([&] { lm::llama::checkSchema(source); }) == refusal);
  if (refusal) return std::nullopt;
  std::optional<platform::lm::llama::GrammarMatcher> parsed = platform::lm::llama::GrammarMatcher::parse(grammar);
  require(parsed.has_value());
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<SchemaInput> input = splitSchemaInput(data, size);
  if (!input) return 0;
  const std::string_view title = input->title;
  const std::string_view text = input->text;

  // The raw text too: the platform's decoder must stand any document.
  checked(lm::GenerationSchema::DecodedFromJSON{std::string(text)});

  const std::optional<JSONValue> schema = JSONValue::parse(text);
  if (!schema) return 0;
  if (std::optional<std::string> normalized = bridge::normalizeSchema(*schema, std::string(title)).encodedData()) {
    checked(lm::GenerationSchema::DecodedFromJSON{*normalized});
  }
  std::optional<lm::DynamicGenerationSchema> tree;
  try {
    tree = bridge::dynamicSchema(std::string(title), *schema);
  } catch (const bridge::SchemaError&) {
    return 0;
  }
  checked(lm::GenerationSchema::Assembled{*tree});
  return 0;
}
