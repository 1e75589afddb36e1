// The grammar writer held to llama.cpp's own grammar matcher: for each schema,
// texts the grammar must take and texts it must refuse, and the schemas it
// must refuse to write at all.
#include "platform/language_model/llama/schema_grammar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/llama_grammar/grammar_acceptor.h"

namespace platform::lm::llama {
namespace {

using quor::test::GrammarAcceptor;

struct Case {
  std::string schema;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
};

void checkCase(const std::string& grammarText, const Case& row) {
  const std::optional<GrammarAcceptor> grammar = GrammarAcceptor::parse(grammarText);
  ASSERT_TRUE(grammar.has_value()) << "llama.cpp refuses the grammar:\n" << grammarText;
  for (const std::string& text : row.accepted) {
    EXPECT_TRUE(grammar->accepts(text)) << "should take " << text << "\n" << grammarText;
  }
  for (const std::string& text : row.refused) {
    EXPECT_FALSE(grammar->accepts(text)) << "should refuse " << text << "\n" << grammarText;
  }
}

std::string textGrammar(const std::string& schema) {
  SchemaGrammar grammar;
  const std::string rule = grammar.addSchemaText(schema);
  return grammar.text(rule);
}

std::string repeated(const std::string& piece, size_t times, const std::string& separator = "") {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += (i ? separator : "") + piece;
  return text;
}

TEST(SchemaGrammarTest, JSONSchemaTextsAdmitExactlyTheirValues) {
  const std::vector<Case> cases = {
      // Members in "x-order" order; required and optional ones.
      {R"({"type":"object","title":"R","properties":{"b":{"type":"string"},"a":{"type":"integer","minimum":1,"maximum":12}},"required":["b"],"additionalProperties":false,"x-order":["b","a"]})",
       {R"({"b":"x"})", R"({"b":"x","a":5})", R"({"b": "", "a": 12})"},
       {R"({"a":5,"b":"x"})", "{}", R"({"b":"x","a":13})", R"({"b":"x","a":0})", R"({"b":"x","c":1})",
        R"({"b":"x",})", R"({"b":"x"} )", R"({ "b":"x"})"}},
      // Every member optional: the commas only ever between two members.
      {R"({"type":"object","properties":{"x":{"type":"boolean"},"y":{"type":"null"},"z":{"type":"boolean"}},"x-order":["x","y","z"]})",
       {"{}", R"({"x":true})", R"({"y":null})", R"({"x":false,"z":true})", R"({"x":true,"y":null,"z":false})"},
       {R"({"y":null,"x":true})", R"({,"y":null})", R"({"x":true,})", R"({"x":true,,"z":true})"}},
      // A repeated name in "x-order" is one member.
      {R"({"type":"object","properties":{"a":{"type":"null"}},"required":["a","a"],"x-order":["a","a"]})",
       {R"({"a":null})"}, {R"({"a":null,"a":null})"}},
      // Names that need escaping in JSON.
      {R"({"type":"object","properties":{"q\"b\\s":{"type":"null"},"é\n":{"type":"null"}},"required":["q\"b\\s","é\n"],"x-order":["q\"b\\s","é\n"]})",
       {R"({"q\"b\\s":null,"é\n":null})"}, {R"({"q"b\s":null,"é\n":null})"}},
      // Mixed "enum", and "type" narrowing it.
      {R"({"enum":["red",1,2.5,null,true,{"k":[1]}]})",
       {R"("red")", "1", "2.5", "null", "true", R"({"k":[1]})"}, {R"("blue")", "2", "false", R"("Red")"}},
      {R"({"type":"string","enum":["a",1,"b"]})", {R"("a")", R"("b")"}, {"1"}},
      {R"({"const":"only"})", {R"("only")"}, {R"("other")"}},
      {R"({"type":"integer","enum":[1,5,9],"minimum":2})", {"5", "9"}, {"1"}},
      // Integer ranges.
      {R"({"type":"integer","minimum":-15,"maximum":123})",
       {"-15", "-9", "0", "7", "99", "100", "123"}, {"-16", "124", "0123", "-0", "1.0", "+5", "1e2"}},
      {R"({"type":"integer","exclusiveMinimum":0,"exclusiveMaximum":10})", {"1", "9"}, {"0", "10", "-1"}},
      {R"({"type":"integer","minimum":2.5,"maximum":3.5})", {"3"}, {"2", "4"}},
      {R"({"type":"integer"})", {"0", "-1", "999999999999999", "-999999999999999"},
       {"1234567890123456", "01", "-", ""}},
      // Numbers: fractions, bounds, no exponents.
      {R"({"type":"number","minimum":0,"maximum":1})", {"0", "0.5", "1", "1.0", "0.999", "0.0"},
       {"1.5", "-0.1", "1.01", "2", "-1"}},
      {R"({"type":"number","exclusiveMinimum":0})", {"0.001", "3", "3.25"}, {"0", "0.0", "-1", "-0.5"}},
      {R"({"type":"number","maximum":-2.5})", {"-3", "-3.5", "-100"}, {"-2", "0", "-2.4"}},
      {R"({"type":"number","minimum":-1,"exclusiveMaximum":1})", {"-1", "-0.5", "0", "0.99"}, {"1", "1.0", "-1.5"}},
      {R"({"type":"number"})", {"-0.5", "12", "3.14159", "0"}, {"1e5", ".5", "1.", "+1", "00"}},
      // Strings: JSON escapes, no raw control characters, no lone surrogates.
      {R"({"type":"string"})",
       {R"("")", "\"h\xC3\xA9llo\"", R"("a\"b")", R"("\u00e9")", R"("\n\t\\\/")",
        "\"" + repeated("x", maximumStringCharacters) + "\""},
       {"\"a\tb\"", R"("\ud800")", R"("\x")", R"("unclosed)", "\"" + repeated("x", maximumStringCharacters + 1) + "\""}},
      // Arrays with and without bounds.
      {R"({"type":"array","items":{"type":"boolean"},"minItems":1,"maxItems":3})",
       {"[true]", "[true,false,true]", "[true, false]"}, {"[]", "[true,true,true,true]", "[true,]", "[,true]"}},
      {R"({"type":"array","items":{"type":"null"}})",
       {"[]", "[" + repeated("null", maximumArrayElements, ",") + "]"},
       {"[" + repeated("null", maximumArrayElements + 1, ",") + "]"}},
      {R"({"type":"array","items":{"type":"string"},"maxItems":0})", {"[]"}, {R"([""])"}},
      {R"({"type":"array","items":{"type":"integer","minimum":0,"maximum":1},"minItems":2,"maxItems":2})",
       {"[0,1]"}, {"[0]", "[0,1,1]", "[2,0]"}},
      // Choices.
      {R"({"anyOf":[{"type":"string"},{"type":"integer","minimum":0,"maximum":3}]})", {R"("x")", "2"}, {"4", "true"}},
      {R"({"oneOf":[{"type":"string"},{"type":"null"}]})", {R"("s")", "null"}, {"1"}},
      {R"({"oneOf":[{"type":"object","properties":{"kind":{"const":"a"},"n":{"type":"integer"}},"required":["kind"],"x-order":["kind","n"]},{"type":"object","properties":{"kind":{"const":"b"}},"required":["kind"],"x-order":["kind"]}]})",
       {R"({"kind":"a","n":3})", R"({"kind":"b"})"}, {R"({"kind":"b","n":3})", R"({"kind":"c"})"}},
      {R"({"type":["string","null"]})", {R"("s")", "null"}, {"1"}},
      // Nested, with annotations the grammar ignores.
      {R"({"type":"object","description":"d","properties":{"items":{"type":"array","items":{"type":"object","properties":{"size":{"enum":["S","M"]},"count":{"type":"integer","minimum":1,"maximum":9}},"required":["size","count"],"x-order":["size","count"],"additionalProperties":false},"maxItems":2,"description":"e"}},"required":["items"],"x-order":["items"],"examples":[1]})",
       {R"({"items":[]})", R"({"items":[{"size":"S","count":1},{"size":"M","count":9}]})"},
       {R"({"items":[{"count":1,"size":"S"}]})", R"({"items":[{"size":"L","count":1}]})",
        R"({"items":[{"size":"S","count":1},{"size":"S","count":1},{"size":"S","count":1}]})"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.schema);
    checkCase(textGrammar(row.schema), row);
  }
}

TEST(SchemaGrammarTest, RefusesWhatItCannotExpressExactly) {
  const std::vector<std::string> refused = {
      R"({"$ref":"#/$defs/a","$defs":{"a":{"type":"string"}}})",
      R"({"allOf":[{"type":"string"}]})",
      R"({"type":"string","pattern":"^a"})",
      R"({"type":"string","format":"date"})",
      R"({"type":"string","minLength":1})",
      R"({"type":"string","maxLength":4})",
      R"({"type":"integer","multipleOf":2})",
      R"({"type":"array","items":{"type":"string"},"uniqueItems":true})",
      R"({"not":{"type":"string"}})",
      R"({"oneOf":[{"type":"number"},{"type":"integer"}]})",
      R"({"oneOf":[{"type":"object","properties":{"a":{"type":"null"}},"x-order":["a"]},{"type":"object","properties":{},"x-order":[]}]})",
      R"({"anyOf":[{"type":"string"}],"type":"string"})",
      R"({"anyOf":[]})",
      R"({"type":"object","properties":{},"required":["zz"],"x-order":[]})",
      R"({"type":"object","properties":{"a":{"type":"null"}},"x-order":[]})",
      R"({"type":"object","properties":{"a":{"type":"null"}},"x-order":["b"]})",
      R"({"type":"object","properties":{"a":true},"x-order":["a"]})",
      R"({"type":"object","properties":{"a":{}},"x-order":["a"]})",
      R"({})",
      R"(true)",
      R"("string")",
      R"({"type":"wat"})",
      R"({"type":[]})",
      R"({"type":"array"})",
      R"({"type":"array","items":[{"type":"string"}]})",
      R"({"type":"array","items":{"type":"string"},"minItems":300})",
      R"({"type":"array","items":{"type":"string"},"minItems":3,"maxItems":2})",
      R"({"type":"array","items":{"type":"string"},"minItems":-1})",
      R"({"type":"array","items":{"type":"string"},"maxItems":1.5})",
      R"({"type":"integer","minimum":5,"maximum":4})",
      R"({"type":"integer","minimum":"5"})",
      R"({"type":"integer","exclusiveMinimum":true})",
      R"({"type":"number","exclusiveMinimum":1,"exclusiveMaximum":1})",
      R"({"enum":[]})",
      R"({"enum":"a"})",
      R"({"type":"string","enum":[1,2]})",
      R"({"type":"object","properties":{},"x-order":[],"enum":[{}]})",
      "not json",
      "{\"type\":\"string\"",
      std::string(600, '[') + std::string(600, ']'),
  };
  for (const std::string& schema : refused) {
    SCOPED_TRACE(schema);
    EXPECT_THROW(textGrammar(schema), GenerationSchemaError);
  }
}

TEST(SchemaGrammarTest, NestingIsBoundedAtTheDocumentedDepth) {
  auto nested = [](size_t depth) {
    std::string schema = R"({"type":"null"})";
    for (size_t i = 0; i < depth; ++i) schema = R"({"type":"array","items":)" + schema + "}";
    return schema;
  };
  const std::string deepest = textGrammar(nested(maximumSchemaDepth));
  const std::string value = repeated("[", maximumSchemaDepth) + "null" + repeated("]", maximumSchemaDepth);
  checkCase(deepest, {"", {value}, {"[" + value + "]"}});
  EXPECT_THROW(textGrammar(nested(maximumSchemaDepth + 1)), GenerationSchemaError);
}

TEST(SchemaGrammarTest, DecimalRangesMatchTheirIntegersExactly) {
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, 0}, {0, 9}, {1, 9}, {5, 123}, {10, 99}, {99, 1000}, {123, 4567}, {7, 7}, {1000, 1999}, {0, 9999}};
  for (const auto& [low, high] : ranges) {
    SCOPED_TRACE(std::to_string(low) + ".." + std::to_string(high));
    const std::optional<GrammarAcceptor> grammar = GrammarAcceptor::parse("root ::= " + gbnfDecimalRange(low, high) + "\n");
    ASSERT_TRUE(grammar.has_value());
    for (uint64_t number = 0; number <= 12000; ++number) {
      ASSERT_EQ(grammar->accepts(std::to_string(number)), number >= low && number <= high) << number;
    }
    EXPECT_FALSE(grammar->accepts("0" + std::to_string(low)));
  }
  const std::optional<GrammarAcceptor> wide =
      GrammarAcceptor::parse("root ::= " + gbnfDecimalRange(123456789012345678ULL, 987654321098765432ULL) + "\n");
  ASSERT_TRUE(wide.has_value());
  for (const std::string taken : {"123456789012345678", "987654321098765432", "500000000000000000"}) {
    EXPECT_TRUE(wide->accepts(taken)) << taken;
  }
  for (const std::string refused : {"123456789012345677", "987654321098765433", "1000000000000000000"}) {
    EXPECT_FALSE(wide->accepts(refused)) << refused;
  }
}

TEST(SchemaGrammarTest, LiteralsKeepTheGrammarTextASCII) {
  const std::string literal = gbnfLiteral("a\"b\\c\n\x7F\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(literal, R"("a\"b\\c\x0A\x7F\u00E9\U0001F600")");
  const std::optional<GrammarAcceptor> grammar = GrammarAcceptor::parse("root ::= " + literal + "\n");
  ASSERT_TRUE(grammar.has_value());
  EXPECT_TRUE(grammar->accepts("a\"b\\c\n\x7F\xC3\xA9\xF0\x9F\x98\x80"));
}

// ---- Trees of nodes -----------------------------------------------------------

using Schema = DynamicGenerationSchema;

std::string treeGrammar(const Schema& root, const std::vector<Schema>& dependencies = {}) {
  SchemaGrammar grammar;
  const std::string rule = grammar.addSchemaTree(root, dependencies);
  return grammar.text(rule);
}

TEST(SchemaGrammarTest, NodeTreesAdmitExactlyTheirValues) {
  const Schema size = Schema::anyOf("size", std::nullopt, {"S", "M", "S"});
  const Schema count = Schema::value(ValueType::integer, {{GenerationGuide::Kind::minimum, 1},
                                                          {GenerationGuide::Kind::maximum, 20},
                                                          {GenerationGuide::Kind::maximum, 9}});
  const Schema line = Schema::object("line", std::nullopt,
                                     {{"size", std::nullopt, size, false}, {"count", "how many", count, true}});
  const Schema order = Schema::object(
      "Order", "an order",
      {{"lines", std::nullopt, Schema::arrayOf(line, 1, 2), false},
       {"note", std::nullopt, Schema::value(ValueType::string), true},
       {"paid", std::nullopt, Schema::value(ValueType::boolean), false},
       {"paid", std::nullopt, Schema::value(ValueType::string), false},
       {"weight", std::nullopt, Schema::value(ValueType::double_), true}});
  checkCase(treeGrammar(order),
            {"",
             {R"({"lines":[{"size":"S"}],"paid":true})", R"({"lines":[{"size":"M","count":9}],"note":"n","paid":false,"weight":2.5})",
              R"({"lines":[{"size":"S"},{"size":"M","count":1}],"paid":true,"weight":-3})"},
             {R"({"lines":[],"paid":true})", R"({"lines":[{"size":"S","count":10}],"paid":true})",
              R"({"lines":[{"size":"L"}],"paid":true})", R"({"paid":true,"lines":[{"size":"S"}]})",
              R"({"lines":[{"size":"S"}],"paid":"yes"})", R"({"lines":[{"size":"S"}],"paid":true,"paid":true})"}});

  checkCase(treeGrammar(Schema::arrayOf(Schema::value(ValueType::integer), -1, std::nullopt)),
            {"", {"[]", "[1,-2]"}, {"[1.5]"}});
  checkCase(treeGrammar(Schema::object("empty", std::nullopt, {})), {"", {"{}"}, {"{\"a\":1}"}});
  checkCase(treeGrammar(Schema::value(ValueType::integer, {{GenerationGuide::Kind::minimum, -3}})),
            {"", {"-3", "0", "999999999999999"}, {"-4"}});
}

TEST(SchemaGrammarTest, RefusesTreesThatAdmitNothingAndOddDependencies) {
  const Schema text = Schema::value(ValueType::string);
  const std::vector<std::pair<std::string, std::function<std::string()>>> refused = {
      {"no choices", [] { return treeGrammar(Schema::anyOf("c", std::nullopt, {})); }},
      {"min above max", [&] { return treeGrammar(Schema::arrayOf(text, 3, 2)); }},
      {"negative max", [&] { return treeGrammar(Schema::arrayOf(text, std::nullopt, -1)); }},
      {"min above the bound", [&] { return treeGrammar(Schema::arrayOf(text, maximumArrayElements + 1, std::nullopt)); }},
      {"empty integer range",
       [] {
         return treeGrammar(Schema::value(ValueType::integer, {{GenerationGuide::Kind::minimum, 5},
                                                                {GenerationGuide::Kind::maximum, 4}}));
       }},
      {"unnamed dependency", [&] { return treeGrammar(text, {text}); }},
      {"two dependencies of one name",
       [&] {
         return treeGrammar(text, {Schema::object("A", std::nullopt, {}), Schema::anyOf("A", std::nullopt, {"x"})});
       }},
      {"dependency admitting nothing", [&] { return treeGrammar(text, {Schema::anyOf("A", std::nullopt, {})}); }},
  };
  for (const auto& [name, build] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW(build(), GenerationSchemaError);
  }
  EXPECT_NO_THROW(treeGrammar(text, {Schema::object("A", std::nullopt, {}), Schema::anyOf("B", std::nullopt, {"x"})}));
}

}  // namespace
}  // namespace platform::lm::llama
