// The grammar writer against a standard validator: schemas that Pydantic,
// Zod, zod-to-json-schema and TypeBox write at test time, normalized as the
// bridge normalizes them, each with instances spelled as a model writes them
// (compact, members in "x-order"). Every grammar llama.cpp's matcher runs
// must take exactly the instances Python's jsonschema finds valid, and the
// check that decodes schemas must decide what the writer decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/language_model/llama/schema_grammar.h"
#include "quor_ai_helper/json_value.h"
#include "quor_ai_helper/schema_normalization.h"
#include "platform/language_model/llama/grammar_matcher.h"
#include "tests/llama_grammar/schema_verdict.h"

namespace {

using json = nlohmann::ordered_json;
using platform::lm::llama::concat;
using platform::lm::llama::GrammarMatcher;

// The standard output of a shell command that must succeed.
std::string output(const std::string& command) {
  std::string text;
  // popen hands back only standard output, so what the command writes to standard error is not
  // part of the result. When no pipe can be opened the text stays empty, and the callers then fail
  // on JSON that is not an array.
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return text;
  std::array<char, 65536> buffer;
  for (size_t got; (got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) text.append(buffer.data(), got);
  // pclose waits for the command and returns its exit status. This is EXPECT rather than ASSERT
  // because a fatal assertion cannot stand in a function that returns a value; the text read so
  // far is returned even after a failure.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return text;
}

// Single quotes stop the shell from splitting a path at its spaces or expanding it; the path
// itself must hold no single quote.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

// One schema of the corpora. mustBeTaken says whether the writer must write a grammar for it,
// instances are JSON texts still to be parsed, and a missing dialect reaches the validator as
// null.
struct Entry {
  std::string source;
  bool mustBeTaken;
  std::optional<std::string> dialect;
  json schema;
  std::vector<std::string> instances;
};

// Runs the two corpus scripts and gathers their entries. An empty result stops the test at its
// first assertion, while one script that writes no array is reported and the other one's entries
// are still used.
std::vector<Entry> corpus() {
  const std::string directory = QUOR_DIFFERENTIAL_DIR;
  if (!std::filesystem::exists(QUOR_SCHEMA_LIBRARIES)) {
    ADD_FAILURE() << QUOR_SCHEMA_LIBRARIES << " is missing: run tools/bootstrap.sh";
    return {};
  }
  std::vector<Entry> entries;
  for (const std::string& command :
       {concat({quoted(QUOR_PYTHON), " ", quoted(directory + "/pydantic_corpus.py")}),
        concat({"NODE_PATH=", quoted(QUOR_SCHEMA_LIBRARIES), " ", quoted(QUOR_NODE), " ",
                quoted(directory + "/npm_corpus.cjs")})}) {
    const json list = json::parse(output(command), nullptr, false);
    if (!list.is_array()) {
      ADD_FAILURE() << command << " wrote no corpus";
      continue;
    }
    for (const json& entry : list) {
      Entry read{entry["source"], entry["expect"] == "taken", std::nullopt, entry["schema"], {}};
      // The entry is const, and reading an absent key of a const ordered_json is undefined, hence
      // contains before the lookup; the other keys must be present.
      if (entry.contains("dialect") && entry["dialect"].is_string()) read.dialect = entry["dialect"];
      for (const json& instance : entry["instances"]) read.instances.push_back(instance);
      entries.push_back(std::move(read));
    }
  }
  return entries;
}

// Every "x-order" of the normalized schema, to spell objects in.
void collectOrders(const json& node, std::vector<std::vector<std::string>>& orders) {
  if (node.is_object()) {
    // An object's own order is stored before those nested in it, so spelled tries outer orders
    // first.
    if (auto order = node.find("x-order"); order != node.end() && order->is_array()) {
      orders.push_back(order->get<std::vector<std::string>>());
    }
    for (const auto& [key, value] : node.items()) collectOrders(value, orders);
  } else if (node.is_array()) {
    for (const json& value : node) collectOrders(value, orders);
  }
}

// The instance as a model writes it: compact, each object's members in the
// first "x-order" that names them all (else as given).
json spelled(const json& value, const std::vector<std::vector<std::string>>& orders) {
  if (value.is_array()) {
    json array = json::array();
    for (const json& element : value) array.push_back(spelled(element, orders));
    return array;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> names;
  for (const auto& [key, member] : value.items()) names.push_back(key);
  for (const std::vector<std::string>& order : orders) {
    // An absent name gets the position order.size(), which the test below reads as "not named
    // here". With the order b, a the object {"a":1,"b":2} has positions 1 and 0 and is written
    // {"b":2,"a":1}. An order may name more members than the object has.
    auto position = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
    if (std::all_of(names.begin(), names.end(), [&](const std::string& n) { return position(n) < std::ssize(order); })) {
      std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return position(a) < position(b); });
      break;
    }
  }
  json object = json::object();
  // ordered_json keeps insertion order, so the sorted names decide the order of the dumped text.
  for (const std::string& name : names) object[name] = spelled(value[name], orders);
  return object;
}

// What the validator decides for each {"schema", "instance", "dialect"}.
std::vector<bool> validate(const json& cases) {
  const std::filesystem::path input =
      std::filesystem::temp_directory_path() / ("schema_differential_" + std::to_string(getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(input) << cases.dump();
  const std::string text = output(concat({quoted(QUOR_PYTHON), " ", quoted(std::string(QUOR_DIFFERENTIAL_DIR) + "/validate.py"),
                                          " < ", quoted(input.string())}));
  std::filesystem::remove(input);
  const json verdicts = json::parse(text, nullptr, false);
  // Verdicts are matched to cases by position, so a list of another length is useless. The
  // replacement keeps one entry per case, which lets the caller index it.
  if (!verdicts.is_array() || verdicts.size() != cases.size()) {
    ADD_FAILURE() << "the validator answered " << text;
    return std::vector<bool>(cases.size(), false);
  }
  return verdicts.get<std::vector<bool>>();
}

TEST(SchemaDifferential, EveryGrammarTakesExactlyWhatTheValidatorFindsValid) {
  const std::vector<Entry> entries = corpus();
  ASSERT_FALSE(entries.empty());
  // Element i of checked and element i of cases describe the same instance; they are pushed
  // together so that the validator's answers can be read by index.
  struct Checked {
    std::string source;
    std::string text;
    bool accepted;
  };
  std::map<std::string, std::pair<size_t, size_t>> tally;  // valid and invalid instances of each source
  json cases = json::array();
  std::vector<Checked> checked;
  std::map<std::string, std::string> refusals;
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.source);
    const std::optional<bridge::JSONValue> schema = bridge::JSONValue::parse(entry.schema.dump());
    ASSERT_TRUE(schema.has_value());
    const std::optional<std::string> normalized = bridge::normalizeSchema(*schema, "Response").encodedData();
    ASSERT_TRUE(normalized.has_value());
    platform::lm::llama::expectCheckAgrees(platform::lm::GenerationSchema::DecodedFromJSON{*normalized});
    // Stays empty when the writer throws, and that is the refusal compared with mustBeTaken below.
    std::optional<GrammarMatcher> grammar;
    try {
      platform::lm::llama::SchemaGrammar writer;
      const std::string rule = writer.addSchemaText(*normalized);
      grammar = GrammarMatcher::parse(writer.text(rule));
      ASSERT_TRUE(grammar.has_value()) << "llama.cpp refuses the grammar of " << *normalized;
    } catch (const platform::lm::GenerationSchemaError& refused) {
      refusals[entry.source] = refused.what();
    }
    EXPECT_EQ(grammar.has_value(), entry.mustBeTaken) << refusals[entry.source] << "\n" << *normalized;
    if (!grammar) continue;
    std::vector<std::vector<std::string>> orders;
    collectOrders(json::parse(*normalized), orders);
    for (const std::string& instance : entry.instances) {
      // The grammar takes members only in "x-order" order, which the validator does not look at;
      // without the respelling, a valid instance written in another order would count as a
      // disagreement.
      const std::string text = spelled(json::parse(instance), orders).dump();
      checked.push_back({entry.source, text, grammar->accepts(text)});
      cases.push_back({{"schema", *normalized}, {"instance", text}, {"dialect", entry.dialect ? json(*entry.dialect) : json()}});
    }
  }
  // One run of the validator answers all cases, instead of one Python process for each instance.
  const std::vector<bool> valid = validate(cases);
  size_t validCount = 0;
  size_t disagreements = 0;
  for (size_t i = 0; i < checked.size(); ++i) {
    validCount += valid[i];
    ++(valid[i] ? tally[checked[i].source].first : tally[checked[i].source].second);
    if (valid[i] == checked[i].accepted) continue;
    ++disagreements;
    ADD_FAILURE() << checked[i].source << ": the validator finds " << checked[i].text << (valid[i] ? " valid" : " invalid")
                  << ", the grammar " << (checked[i].accepted ? "takes" : "refuses") << " it";
  }
  std::cout << "schemas " << entries.size() << ", taken " << entries.size() - refusals.size() << ", refused "
            << refusals.size() << "; instances " << checked.size() << " (" << validCount << " valid), disagreements "
            << disagreements << "\n";
  for (const auto& [source, counts] : tally) {
    std::cout << "taken " << source << ": " << counts.first << " valid, " << counts.second << " invalid\n";
  }
  for (const auto& [source, why] : refusals) std::cout << "refused " << source << ": " << why << "\n";
}

}  // namespace
