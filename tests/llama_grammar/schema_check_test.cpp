// The check that decodeSchema and assembleSchema run refuses exactly what the
// grammar writer refuses, with the same message, and accepts exactly what it
// writes: over every schema of the fuzz corpus, in each form a schema reaches
// the platform (its raw text, the text as the bridge normalizes it, and the
// node tree the bridge builds from it). A schema's kept grammar is written on
// its first use, once, the writer's text byte for byte, whichever thread asks.
#include "platform/language_model/llama/schema_grammar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/schema_input.h"
#include "quor_ai_helper/generation_schema.h"
#include "quor_ai_helper/json_value.h"
#include "quor_ai_helper/schema_error.h"
#include "quor_ai_helper/schema_normalization.h"
#include "tests/llama_grammar/schema_verdict.h"

namespace platform::lm::llama {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(SchemaCheck, DecidesWhatTheWriterDecidesForEverySchemaOfTheFuzzCorpus) {
  size_t accepted = 0;
  size_t refused = 0;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(QUOR_SCHEMA_CORPUS)) files.push_back(entry.path());
  ASSERT_FALSE(files.empty()) << QUOR_SCHEMA_CORPUS;
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string bytes = fileText(file);
    const std::optional<SchemaInput> input =
        splitSchemaInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!input) continue;
    std::vector<std::pair<std::string, GenerationSchema::Source>> forms;
    forms.emplace_back("raw text", GenerationSchema::DecodedFromJSON{std::string(input->text)});
    if (const std::optional<bridge::JSONValue> schema = bridge::JSONValue::parse(input->text)) {
      if (std::optional<std::string> normalized =
              bridge::normalizeSchema(*schema, std::string(input->title)).encodedData()) {
        forms.emplace_back("normalized", GenerationSchema::DecodedFromJSON{*normalized});
      }
      try {
        forms.emplace_back("tree", GenerationSchema::Assembled{bridge::dynamicSchema(std::string(input->title), *schema)});
      } catch (const bridge::SchemaError&) {
      }
    }
    for (const auto& [form, source] : forms) {
      SCOPED_TRACE(form);
      const SchemaVerdict written = writerVerdict(source);
      EXPECT_EQ(checkVerdict(source), written);
      ++(written.accepted ? accepted : refused);
    }
  }
  // The corpus reaches both verdicts, or agreeing would say little.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

// Refusals of each kind the writer has, each where only writing far into the
// schema meets it: the check must reach the same place.
TEST(SchemaCheck, RefusesDeepInsideASchemaWithTheWritersMessage) {
  const std::vector<std::string> schemas = {
      R"({"type":"object","properties":{"a":{"type":"array","items":{"type":"integer","multipleOf":2,"minimum":0,"maximum":1000000}}}})",
      R"({"type":"object","properties":{"a":{"oneOf":[{"type":"integer"},{"type":"number"}]}}})",
      R"({"type":"object","properties":{"a":{"type":"string","format":"date-time","maxLength":25}}})",
      R"({"type":"object","properties":{"a":{"enum":["x","y"],"format":"date"}}})",
      R"({"$defs":{"n":{"type":"integer","minimum":1e300}},"type":"array","items":{"$ref":"#/$defs/n"}})",
      R"({"type":"object","properties":{"a":{"type":"string","minLength":100000}}})",
      R"({"type":"array","items":{"type":"object","properties":{"a":{"enum":[1.5]},"b":{"type":"integer","multipleOf":0.5}}}})",
      R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"},"c":{"type":"string"},"d":{"type":"string"},"e":{"type":"string"},"f":{"type":"string"},"g":{"type":"string"},"h":{"type":"string"},"i":{"type":"string"},"j":{"type":"string"},"k":{"type":"string"},"l":{"type":"string"}},"dependentRequired":{"a":["b","c","d","e","f","g","h","i","j","k","l"]}})",
      R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"],"additionalProperties":false,"dependentRequired":{"a":["zz"]}})",
  };
  for (const std::string& schema : schemas) {
    SCOPED_TRACE(schema);
    const GenerationSchema::Source source = GenerationSchema::DecodedFromJSON{schema};
    const SchemaVerdict written = writerVerdict(source);
    EXPECT_EQ(checkVerdict(source), written);
  }
}

// The kept grammar is written once, on first use, and is the writer's text;
// several answers asking at once get that one text.
TEST(SchemaCheck, TheKeptGrammarIsWrittenOnceWhicheverThreadAsksFirst) {
  const std::string schema =
      R"({"type":"object","properties":{"when":{"type":"string","format":"date-time"},"n":{"type":"integer","minimum":-5,"maximum":1234}},"required":["n"]})";
  SchemaGrammar writer;
  const std::string rule = writer.addSchemaText(schema);
  const std::string expected = writer.text(rule);
  const GenerationSchema checked = checkedSchema(GenerationSchema::DecodedFromJSON{schema});
  std::vector<std::string> seen(4);
  std::vector<const std::string*> addresses(4);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        const auto& kept = dynamic_cast<const KeptAnswerGrammar&>(*checked.prepared());
        addresses[i] = &kept.text();
        seen[i] = kept.text();
      });
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], expected);
    EXPECT_EQ(addresses[i], addresses[0]);
  }
  EXPECT_EQ(answerGrammar(checked), expected);
  // What cannot be held is refused when checked, before any answer.
  EXPECT_THROW(checkedSchema(GenerationSchema::DecodedFromJSON{R"({"type":"integer","multipleOf":0.5})"}),
               GenerationSchemaError);
}

// A kept grammar the writer refuses when it is first asked for (a schema
// that reached an answer without the check) is refused to that ask and to
// every later one, from any thread, with the writer's message and kind: the
// refusal is neither kept as a grammar nor left as a write in progress that
// the next ask would wait on for ever.
TEST(SchemaCheck, AKeptGrammarRefusedWhenWrittenIsRefusedToEveryAsk) {
  const std::vector<std::string> refused = {
      R"({"type":"integer","multipleOf":0.5})",
      R"({"type":"object","properties":{"a":{"oneOf":[{"type":"integer"},{"type":"number"}]}}})",
  };
  for (const std::string& schema : refused) {
    SCOPED_TRACE(schema);
    const GenerationSchema::Source source = GenerationSchema::DecodedFromJSON{schema};
    const SchemaVerdict written = writerVerdict(source);
    ASSERT_FALSE(written.accepted);
    const GenerationSchema unchecked(source, std::make_shared<const KeptAnswerGrammar>(source));
    const auto& kept = dynamic_cast<const KeptAnswerGrammar&>(*unchecked.prepared());
    EXPECT_EQ(verdictOf([&] { static_cast<void>(kept.text()); }), written);
    EXPECT_EQ(verdictOf([&] { static_cast<void>(answerGrammar(unchecked)); }), written);
    std::vector<SchemaVerdict> seen(3);
    {
      std::vector<std::jthread> threads;
      for (SchemaVerdict& verdict : seen) {
        threads.emplace_back([&] { verdict = verdictOf([&] { static_cast<void>(kept.text()); }); });
      }
    }
    for (const SchemaVerdict& verdict : seen) EXPECT_EQ(verdict, written);
  }
}

}  // namespace
}  // namespace platform::lm::llama
