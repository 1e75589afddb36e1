// The grammar writer held to llama.cpp's own grammar matcher: for each schema,
// texts the grammar must take and texts it must refuse, and the schemas it
// must refuse to write at all; and for every schema here, the check that
// decodes schemas decides exactly what the writer decides.
#include "platform/language_model/llama/schema_grammar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/language_model/llama/grammar_matcher.h"
#include "tests/llama_grammar/schema_verdict.h"

namespace platform::lm::llama {
namespace {

using platform::lm::llama::GrammarMatcher;

// A schema as JSON text, with texts its grammar must take whole and texts it must refuse. Tests
// that build the grammar themselves leave the schema empty, since checkCase reads only the two
// lists.
struct Case {
  std::string schema;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
};

// Parses the grammar once and puts each text of the row to it. A grammar llama.cpp refuses ends
// only this helper, not the calling test, so the later rows of a table still run. The refused
// lists also hold beginnings of valid texts, such as an unclosed string, so a text that merely
// stops midway has to count as refused.
void checkCase(const std::string& grammarText, const Case& row) {
  const std::optional<GrammarMatcher> grammar = GrammarMatcher::parse(grammarText);
  ASSERT_TRUE(grammar.has_value()) << "llama.cpp refuses the grammar:\n" << grammarText;
  for (const std::string& text : row.accepted) {
    EXPECT_TRUE(grammar->accepts(text)) << "should take " << text << "\n" << grammarText;
  }
  for (const std::string& text : row.refused) {
    EXPECT_FALSE(grammar->accepts(text)) << "should refuse " << text << "\n" << grammarText;
  }
}

// Compares the check with the writer before writing, so every schema that passes through here is
// also a case for the check. A schema the writer refuses leaves by GenerationSchemaError, which
// the refusal tests wait for.
std::string textGrammar(const std::string& schema) {
  expectCheckAgrees(GenerationSchema::DecodedFromJSON{schema});
  SchemaGrammar grammar;
  // The schema is added first because the rule name it returns is what text needs to produce the
  // whole grammar.
  const std::string rule = grammar.addSchemaText(schema);
  return grammar.text(rule);
}

// Joins copies with the separator only between them: "null" three times with "," gives
// null,null,null, and zero times gives the empty text.
std::string repeated(const std::string& piece, size_t times, const std::string& separator = "") {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += (i ? separator : "") + piece;
  return text;
}

// Without bounds of its own a type still ends somewhere: an integer takes fifteen digits and
// refuses sixteen, a string stops at maximumStringCharacters and an array at maximumArrayElements.
// Fractional bounds on an integer close inwards, so 2.5 to 3.5 leaves only 3. Numbers take no
// exponent, though 1e5 is valid JSON.
TEST(SchemaGrammarTest, JSONSchemaTextsAdmitExactlyTheirValues) {
  // The first row also fixes where a space may stand: after a colon or a comma it is taken, after
  // the opening brace or behind the closing one it is refused. It puts "b" before "a" in "x-order"
  // as well, so {"a":5,"b":"x"} fails on order alone.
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
    // Names the schema in every failure below it, including those raised by the check inside
    // textGrammar.
    SCOPED_TRACE(row.schema);
    checkCase(textGrammar(row.schema), row);
  }
}

// Keywords that meet are narrowed to what both sides allow: the types string, integer and integer,
// null leave integer, and the enums 1, 2, 3 and 2, 3, 4 leave 2 and 3. A member "a" that is an
// integer from 0 on one side and at most 5 on the other takes 3 and refuses 6, -1 and "3".
TEST(SchemaGrammarTest, ReferencesMeetsAndSchemasNamingNoType) {
  // Where no type is named, a keyword limits only values of its own type:
  // {"minimum":5,"maxLength":1} takes null and [] untouched, refuses 4 for the minimum and "xy"
  // for the length. A required name that no property describes takes any value, so {"zz":[1]}
  // passes while {} does not. A false schema removes its alternative, member or item without
  // making the rest unwritable.
  const std::vector<Case> cases = {
      // References into "$defs" and "definitions", JSON pointer escapes, percent escapes.
      {R"({"$ref":"#/$defs/a","$defs":{"a":{"type":"string","maxLength":2}}})", {R"("ab")"}, {R"("abc")", "1"}},
      {R"({"anyOf":[{"$ref":"#/$defs/a~1b"},{"$ref":"#/definitions/c~0d"},{"$ref":"#/$defs/e%20f"},{"$ref":"#/$defs/l/1"}],"$defs":{"a/b":{"const":1},"e f":{"const":3},"l":[{"const":5},{"const":4}]},"definitions":{"c~d":{"const":2}}})",
       {"1", "2", "3", "4"}, {"5", "0"}},
      // A plain-name "$id" below the root, referred to by name, with "#" inside it naming it.
      {R"({"type":"object","properties":{"t":{"$id":"T0","type":"object","properties":{"n":{"type":"array","items":{"$ref":"T0"}},"k":{"$ref":"#/$defs/k"}},"$defs":{"k":{"const":1}},"additionalProperties":false,"x-order":["k","n"]}},"required":["t"],"additionalProperties":false,"x-order":["t"],"$defs":{"k":{"const":2}}})",
       {R"({"t":{"k":1,"n":[{"n":[]}]}})"}, {R"({"t":{"k":2}})", R"({"t":{"n":[{"k":2}]}})"}},
      // "$ref" beside other keywords: both hold.
      {R"({"$ref":"#/$defs/n","maximum":5,"$defs":{"n":{"type":"integer","minimum":1}}})", {"1", "5"}, {"0", "6", "2.5"}},
      // Pydantic's Optional of a nested model, and a default beside it.
      {R"({"type":"object","properties":{"who":{"anyOf":[{"$ref":"#/$defs/P"},{"type":"null"}],"default":null}},"additionalProperties":false,"x-order":["who"],"$defs":{"P":{"type":"object","properties":{"n":{"type":"string"}},"required":["n"],"additionalProperties":false,"x-order":["n"]}}})",
       {"{}", R"({"who":null})", R"({"who":{"n":"x"}})"}, {R"({"who":{}})", R"({"who":{"n":1}})"}},
      // Intersections: members merged one by one, required from both, bounds met.
      {R"({"allOf":[{"type":"object","properties":{"a":{"type":"integer","minimum":0}},"required":["a"]},{"type":"object","properties":{"a":{"maximum":5},"b":{"type":"string"}}}]})",
       {R"({"a":3})", R"({"a":0,"b":"x"})"}, {R"({"a":6})", R"({"b":"x"})", R"({"a":-1})", R"({"a":"3"})"}},
      // A member one side closes off is refused whatever the other side says.
      {R"({"allOf":[{"type":"object","properties":{"a":{"type":"null"}},"additionalProperties":false},{"type":"object","properties":{"b":{"type":"null"}}}]})",
       {"{}", R"({"a":null})"}, {R"({"b":null})", R"({"a":null,"b":null})"}},
      {R"({"allOf":[{"type":["string","integer"]},{"type":["integer","null"],"minimum":3}]})", {"3", "40"},
       {R"("x")", "null", "2"}},
      {R"({"allOf":[{"type":"string","minLength":2},{"maxLength":3}]})", {R"("ab")", R"("abc")"}, {R"("a")", R"("abcd")"}},
      {R"({"allOf":[{"enum":[1,2,3]},{"enum":[2,3,4]},{"not_a_keyword":1}]})", {"2", "3"}, {"1", "4"}},
      // Naming no type: any value, each keyword holding for its own type only.
      {"{}", {"1", R"("x")", "null", "true", R"([1,{"a":[]}])", R"({"k":false,"k2":-2.5})", "[]", "{}"},
       {"{", "[1,]", R"({"a"})", "nul", "1e3"}},
      {"true", {"0", R"({"a":"b"})"}, {""}},
      {R"({"minimum":5,"maxLength":1})", {R"("x")", "5", "6.5", "[]", "null"}, {"4", "4.9", R"("xy")"}},
      {R"({"properties":{"a":{"type":"integer"}},"additionalProperties":false,"x-order":["a"]})",
       {R"({"a":1})", "{}", R"("s")", "5", "[true]"}, {R"({"a":"x"})", R"({"b":1})"}},
      {R"({"type":"object","properties":{"a":true},"x-order":["a"]})", {R"({"a":[1,"x"]})", "{}"}, {"[]"}},
      {R"({"type":"object","properties":{},"required":["zz"]})", {R"({"zz":[1]})"}, {"{}"}},
      {R"({"type":"object","additionalProperties":{"type":"integer"}})", {"{}", R"({"x":1,"y":2})"}, {R"({"x":"1"})"}},
      {R"({"type":"array"})", {"[]", R"([1,"a",[null]])"}, {"{}"}},
      // Boolean schemas wherever a schema stands.
      {R"({"anyOf":[false,{"type":"null"}]})", {"null"}, {"1"}},
      {R"({"type":"object","properties":{"a":false,"b":{"type":"null"}},"x-order":["a","b"]})", {"{}", R"({"b":null})"},
       {R"({"a":1})"}},
      {R"({"type":"array","items":false})", {"[]"}, {"[1]"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.schema);
    checkCase(textGrammar(row.schema), row);
  }
}

// A grammar here cannot recurse without end, so references are followed to maximumReferenceDepth
// and the branch is cut there. That works only where a value can finish without the cut branch:
// "next" is optional, "children" may be absent or empty, and "oneOf" has an alternative that does
// not recurse. Recursion through a required member is among the refused schemas further down.
TEST(SchemaGrammarTest, RecursionIsCutAtTheReferenceDepth) {
  // Each "next" follows the reference to the root once more.
  const std::string list =
      R"({"type":"object","properties":{"v":{"type":"integer"},"next":{"$ref":"#"}},"required":["v"],"additionalProperties":false,"x-order":["v","next"]})";
  // Builds the list from its innermost object outwards: chain(1) is {"v":0} and chain(3) is
  // {"v":0,"next":{"v":0,"next":{"v":0}}}. A chain of n objects therefore follows n - 1
  // references.
  auto chain = [](size_t objects) {
    std::string text = R"({"v":0})";
    for (size_t i = 1; i < objects; ++i) text = R"({"v":0,"next":)" + text + "}";
    return text;
  };
  // The root object costs no reference, so maximumReferenceDepth + 1 objects are the longest list
  // taken and one more is refused. The last refused text is short enough but lacks the required
  // "v" in its inner object.
  checkCase(textGrammar(list), {"", {chain(1), chain(2), chain(maximumReferenceDepth + 1)},
                                {chain(maximumReferenceDepth + 2), R"({"v":0,"next":{}})"}});

  // Pydantic's recursive model: a tree whose children are trees.
  const std::string tree =
      R"({"$defs":{"Node":{"type":"object","properties":{"name":{"type":"string"},"children":{"type":"array","items":{"$ref":"#/$defs/Node"}}},"required":["name"],"additionalProperties":false,"x-order":["name","children"]}},"$ref":"#/$defs/Node"})";
  // The refused texts break the rule for the required "name" once in a child and once at the root,
  // showing that the copies of the node reached by reference keep the same demands as the first.
  checkCase(textGrammar(tree), {"",
                                {R"({"name":"a"})", R"({"name":"a","children":[{"name":"b","children":[]},{"name":"c"}]})"},
                                {R"({"name":"a","children":[{}]})", R"({"children":[]})"}});

  // A recursive "oneOf" told apart by a tag, as Pydantic writes a
  // discriminated union: the alternative cut at the bound is still known to
  // carry its own tag.
  const std::string expression =
      R"({"$defs":{"Num":{"type":"object","properties":{"kind":{"const":"num","type":"string"},"v":{"type":"integer"}},"required":["kind","v"],"additionalProperties":false,"x-order":["kind","v"]},)"
      R"("Add":{"type":"object","properties":{"kind":{"const":"add","type":"string"},"left":{"oneOf":[{"$ref":"#/$defs/Num"},{"$ref":"#/$defs/Add"}]},"right":{"oneOf":[{"$ref":"#/$defs/Num"},{"$ref":"#/$defs/Add"}]}},"required":["kind","left","right"],"additionalProperties":false,"x-order":["kind","left","right"]}},)"
      R"("oneOf":[{"$ref":"#/$defs/Num"},{"$ref":"#/$defs/Add"}]})";
  // Both alternatives require "kind" with a different constant, so no value fits both and "oneOf"
  // can be written as a plain choice. The refused texts leave out "right" at the root, and both
  // operands in a nested "add".
  checkCase(textGrammar(expression),
            {"",
             {R"({"kind":"num","v":1})",
              R"({"kind":"add","left":{"kind":"num","v":1},"right":{"kind":"add","left":{"kind":"num","v":2},"right":{"kind":"num","v":3}}})"},
             {R"({"kind":"add","left":{"kind":"num","v":1}})", R"({"kind":"add","left":{"kind":"add"},"right":{"kind":"num","v":3}})"}});

  // A value left open ({}) nests arrays and objects to its own bound.
  checkCase(textGrammar("{}"), {"",
                                {repeated("[", maximumAnyValueDepth) + repeated("]", maximumAnyValueDepth),
                                 repeated("{\"a\":[", maximumAnyValueDepth / 2) + repeated("]}", maximumAnyValueDepth / 2)},
                                {repeated("[", maximumAnyValueDepth + 1) + repeated("]", maximumAnyValueDepth + 1)}});
}

TEST(SchemaGrammarTest, StringLengthsCountCharacters) {
  // A maxLength above maximumStringCharacters is lowered to it, because a shorter limit still
  // yields only valid strings. A minLength cannot be lowered that way: 2000 is written here, and
  // 2001 stands in the list of refused schemas.
  const std::vector<Case> cases = {
      {R"({"type":"string","minLength":2,"maxLength":3})",
       {R"("ab")", R"("abc")", R"("\u00e9\u00e9")", "\"\xC3\xA9\xF0\x9F\x98\x80\"", R"("\n\"\\")"},
       {R"("a")", R"("abcd")", R"("\n\n\n\n")", "\"\xF0\x9F\x98\x80\""}},
      {R"({"type":"string","maxLength":0})", {R"("")"}, {R"("a")"}},
      {R"({"type":"string","minLength":2000})", {"\"" + repeated("x", 2000) + "\""}, {"\"" + repeated("x", 1999) + "\""}},
      {R"({"type":"string","maxLength":100000})", {"\"" + repeated("x", maximumStringCharacters) + "\""},
       {"\"" + repeated("x", maximumStringCharacters + 1) + "\""}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.schema);
    checkCase(textGrammar(row.schema), row);
  }
}

TEST(SchemaGrammarTest, FormatsAdmitExactlyTheirTexts) {
  // Takes the list by value, so the quotes are put on a copy. Nothing is escaped: a backslash in a
  // text reaches the grammar as part of the JSON spelling.
  auto quoted = [](std::vector<std::string> texts) {
    for (std::string& text : texts) text = "\"" + text + "\"";
    return texts;
  };
  const std::vector<Case> cases = {
      {R"({"type":"string","format":"date"})",
       quoted({"2024-02-29", "2000-02-29", "0400-02-29", "0004-02-29", "0001-01-01", "1999-12-31", "2023-04-30"}),
       quoted({"2023-02-29", "1900-02-29", "0000-01-01", "2024-13-01", "2024-00-10", "2024-04-31", "2024-01-32",
               "2024-1-01", "2024-01-01T00:00:00Z", "\\u0032024-01-01"})},
      {R"({"type":"string","format":"time"})",
       quoted({"23:59:59Z", "00:00:00.123+05:30", "12:00:00z", "08:15:00.123456789-23:59"}),
       quoted({"24:00:00Z", "12:00:00", "12:60:00Z", "12:00:60Z", "12:00:00+24:00", "12:00:00.Z", "1:00:00Z"})},
      {R"({"type":"string","format":"date-time"})",
       quoted({"2024-02-29T12:00:00Z", "2024-01-01t00:00:00.5-01:00", "9999-12-31T23:59:59+00:00"}),
       quoted({"2024-01-01 00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01T00:00Z", "2024-01-01"})},
      {R"({"type":"string","format":"uuid"})",
       quoted({"123e4567-e89b-12d3-a456-426614174000", "00000000-0000-0000-0000-000000000000",
               "123E4567-E89B-12D3-A456-426614174000"}),
       quoted({"123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400g", "{123e4567-e89b-12d3-a456-426614174000}"})},
      {R"({"type":"string","format":"ipv4"})", quoted({"0.0.0.0", "255.255.255.255", "192.168.1.10"}),
       quoted({"256.1.1.1", "01.2.3.4", "1.2.3", "1.2.3.4.5", "1.2.3.-4"})},
      {R"({"type":"string","format":"email"})", quoted({"a@b.co", "first.last+tag@sub.example-1.org"}),
       quoted({"a@b", "@b.co", "a..b@c.de", "a@-b.co", "a b@c.de"})},
      // Other formats are annotations.
      {R"({"type":"string","format":"uri"})", quoted({"anything", ""}), {"1"}},
      // A format holds for strings only, and lengths it always meets change nothing.
      {R"({"format":"date"})", {"5", "null", R"("2024-01-01")"}, {R"("x")"}},
      {R"({"type":"string","format":"date","minLength":10,"maxLength":10})", quoted({"2024-01-01"}), quoted({"x"})},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.schema);
    checkCase(textGrammar(row.schema), row);
  }
}

// Every date of leap and common years around their exceptions, every
// day number 00..32 of months 00..13, and every octet 0..299 with and
// without a leading zero, against the calendar and the dotted quad.
TEST(SchemaGrammarTest, DatesAndAddressesAdmitExactlyTheCalendarsAndOctets) {
  const std::optional<GrammarMatcher> date = GrammarMatcher::parse(textGrammar(R"({"type":"string","format":"date"})"));
  ASSERT_TRUE(date.has_value());
  // The Gregorian rule: 2024 is a leap year, 1900 is not because it divides by 100 but not by 400,
  // and 2000 is because it divides by both.
  const auto leap = [](int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); };
  // The years sit at the edges of the rule and of the padding: 0 is never valid, 9 and 10, 99 and
  // 100, 999 and 1000 change the number of leading zeros, and 9999 is the last year with four
  // digits.
  for (int year : {0, 1, 4, 9, 10, 99, 100, 400, 999, 1000, 1900, 2000, 2023, 2024, 9999}) {
    for (int month = 0; month <= 13; ++month) {
      for (int day = 0; day <= 32; ++day) {
        static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // The order of the conditions matters: the month is tested before it indexes lengths, so
        // months 0 and 13 never reach the array. For February 2024 the limit is 28 + 1, so day 29
        // is valid and day 30 is not.
        const bool valid = year >= 1 && month >= 1 && month <= 12 && day >= 1 &&
                           day <= lengths[month - 1] + (month == 2 && leap(year) ? 1 : 0);
        char text[32];
        // Pads to the fixed width of the format, so year 4 becomes 0004. With its quotes each text
        // has twelve characters, well within the buffer.
        std::snprintf(text, sizeof text, "\"%04d-%02d-%02d\"", year, month, day);
        // ASSERT ends the test at the first wrong date; one fault in the grammar would otherwise
        // repeat over thousands of combinations.
        ASSERT_EQ(date->accepts(text), valid) << text;
      }
    }
  }
  const std::optional<GrammarMatcher> address =
      GrammarMatcher::parse(textGrammar(R"({"type":"string","format":"ipv4"})"));
  ASSERT_TRUE(address.has_value());
  // 300 octets cover one, two and three digits and go past 255, so 256 to 299 must fail although
  // they have the right length.
  for (int octet = 0; octet < 300; ++octet) {
    const std::string plain = std::to_string(octet);
    ASSERT_EQ(address->accepts("\"1." + plain + ".2.3\""), octet <= 255) << plain;
    // The extra zero makes 00 out of 0 and 07 out of 7. A single 0 is valid in the line above, so
    // only the superfluous digit is refused.
    ASSERT_FALSE(address->accepts("\"1.0" + plain + ".2.3\"")) << "0" << plain;
    // The same octets at the front of the address, so the range is tested in the first position as
    // well as in the second.
    ASSERT_EQ(address->accepts("\"" + plain + ".2.3.4\""), octet <= 255) << plain;
  }
}

// Listed multiples share their leading characters ("5", "50", "55"; "-5",
// "-50"): every integer from -200 to 200 is taken exactly when it is one.
TEST(SchemaGrammarTest, ListedMultiplesAdmitExactlyTheirValues) {
  // The bounds cut the list on both sides of zero: from -60 to 120 in steps of 5 are 37 values.
  // The loop runs well beyond both ends, so -65 and 125, multiples outside the bounds, must fail
  // too.
  const std::optional<GrammarMatcher> fives =
      GrammarMatcher::parse(textGrammar(R"({"type":"integer","multipleOf":5,"minimum":-60,"maximum":120})"));
  ASSERT_TRUE(fives.has_value());
  for (int number = -200; number <= 200; ++number) {
    ASSERT_EQ(fives->accepts(std::to_string(number)), number % 5 == 0 && number >= -60 && number <= 120) << number;
  }
  // Each of these is close to a listed value: 05 and -0 are other spellings of 5 and 0, 1200
  // continues the listed 120 by one digit, and the last has a space after a complete number.
  for (const std::string refused : {"05", "-0", "1200", "5 "}) EXPECT_FALSE(fives->accepts(refused)) << refused;
  // One stack per first character ("-" and ten digits), not one per value (37).
  const std::optional<std::vector<size_t>> stacks = fives->stacksWhileReading("115");
  ASSERT_TRUE(stacks.has_value());
  // The largest count before any of the three characters is compared. It is an upper limit, so a
  // grammar that shares more of its beginnings still passes.
  EXPECT_LE(*std::max_element(stacks->begin(), stacks->end()), 11u);
}

// Leading tuple items are not required by themselves: without "minItems" both [] and [1] fit a
// tuple of two. A false item ends the array at its place, so after the integer in [1] nothing may
// follow, although "items" would allow null from the third place on.
TEST(SchemaGrammarTest, TuplesCountsDependenciesAndMultiples) {
  // In the "allOf" row the first item must meet both sides, an integer of at least 2, while later
  // items meet only the minimum, which says nothing about "x". In the second "dependentRequired"
  // row "a" needs "zz", which "additionalProperties" forbids, so no object with "a" is taken and
  // {"b":null} still is. Multiples are held by listing them: 5 between -10 and 12 gives -10, -5,
  // 0, 5 and 10.
  const std::vector<Case> cases = {
      {R"({"type":"array","prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})",
       {"[]", "[1]", R"([1,"a"])"}, {R"([1,"a",2])", R"(["a"])"}},
      {R"({"type":"array","prefixItems":[{"type":"integer"},{"type":"string"}],"items":{"type":"boolean"},"minItems":2})",
       {R"([1,"a"])", R"([1,"a",true,false])"}, {"[1]", R"([1,"a",1])"}},
      {R"({"type":"array","prefixItems":[{"type":"integer"},{"type":"integer"}],"minItems":2,"maxItems":2})",
       {"[1,2]", "[1, 2]"}, {"[1]", "[1,2,3]"}},
      {R"({"type":"array","prefixItems":[{"type":"integer"},false],"items":{"type":"null"}})", {"[]", "[1]"}, {"[1,null]"}},
      // The older drafts' tuple, as TypeBox writes it.
      {R"({"type":"array","items":[{"type":"number"},{"type":"string"}],"additionalItems":false,"minItems":2})",
       {R"([1,"a"])"}, {"[1]", R"([1,"a",2])", R"(["a",1])"}},
      {R"({"allOf":[{"type":"array","prefixItems":[{"type":"integer"}]},{"type":"array","items":{"minimum":2}}]})",
       {"[2]", R"([3,4,"x"])"}, {"[1]", "[2,1]"}},
      {R"({"type":"object","properties":{"a":{"type":"null"},"b":{"type":"null"},"c":{"type":"null"}},"minProperties":1,"maxProperties":2,"additionalProperties":false,"x-order":["a","b","c"]})",
       {R"({"a":null})", R"({"b":null,"c":null})", R"({"a":null,"c":null})"}, {"{}", R"({"a":null,"b":null,"c":null})"}},
      {R"({"type":"object","properties":{"a":{"type":"null"},"b":{"type":"null"}},"dependentRequired":{"b":["a"]},"additionalProperties":false,"x-order":["a","b"]})",
       {"{}", R"({"a":null})", R"({"a":null,"b":null})"}, {R"({"b":null})"}},
      {R"({"type":"object","properties":{"a":{"type":"null"},"b":{"type":"null"}},"dependentRequired":{"a":["b","zz"]},"additionalProperties":false,"x-order":["a","b"]})",
       {"{}", R"({"b":null})"}, {R"({"a":null,"b":null})"}},
      {R"({"type":"integer","multipleOf":5,"minimum":-10,"maximum":12})", {"-10", "-5", "0", "10"}, {"12", "3", "-15", "15"}},
      {R"({"type":"number","multipleOf":2,"minimum":0,"maximum":4})", {"0", "2", "4"}, {"1", "2.5", "6"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.schema);
    checkCase(textGrammar(row.schema), row);
  }
}

// The writer must refuse rather than write a grammar that takes too much or too little. The table
// holds keywords it does not support, schemas that no value fits, values of the wrong kind for a
// keyword, references that cannot be followed, and texts that are not JSON.
TEST(SchemaGrammarTest, RefusesWhatItCannotExpressExactly) {
  // "oneOf" is refused when a value could fit two alternatives: 1 is both a number and an integer,
  // and {} fits both objects of the next such row. Some rows fail only by the combination:
  // "multipleOf" 7 has no bounds to list between, while 5 with near bounds is written above, and
  // an "enum" or an "email" is refused once a format or a length limit is added beside it.
  const std::vector<std::string> refused = {
      R"({"type":"string","pattern":"^a"})",
      R"({"type":"array","items":{"type":"string"},"uniqueItems":true})",
      R"({"not":{"type":"string"}})",
      R"({"oneOf":[{"type":"number"},{"type":"integer"}]})",
      R"({"oneOf":[{"type":"object","properties":{"a":{"type":"null"}},"x-order":["a"]},{"type":"object","properties":{},"x-order":[]}]})",
      R"({"anyOf":[]})",
      R"({"type":"object","properties":{"a":{"type":"null"}},"x-order":[]})",
      R"({"type":"object","properties":{"a":{"type":"null"}},"x-order":["b"]})",
      R"("string")",
      R"({"type":"wat"})",
      R"({"type":[]})",
      R"({"type":"array","items":{"type":"string"},"minItems":300})",
      R"({"type":"array","items":{"type":"string"},"minItems":3,"maxItems":2})",
      R"({"type":"array","items":{"type":"string"},"minItems":-1})",
      R"({"type":"array","items":{"type":"string"},"maxItems":1.5})",
      R"({"type":"integer","minimum":5,"maximum":4})",
      // References that leave the document or name nothing; recursion with no finite value.
      R"({"$ref":"other.json#/a"})",
      R"({"$ref":"#anchor","$defs":{"a":{"$anchor":"anchor"}}})",
      R"({"$ref":"#/$defs/missing","$defs":{}})",
      R"({"$ref":"#/$defs/a~2","$defs":{"a~2":{}}})",
      R"({"$ref":"#"})",
      R"({"$defs":{"A":{"type":"object","properties":{"a":{"$ref":"#/$defs/A"}},"required":["a"]}},"$ref":"#/$defs/A"})",
      R"({"$defs":{"A":{"type":"object","properties":{"x":{"$id":"x.json","$ref":"#/y"}}}},"$ref":"#/$defs/A"})",
      R"(false)",
      R"({"type":"object","properties":{"a":false},"required":["a"],"x-order":["a"]})",
      R"({"type":"object","properties":{},"required":["zz"],"additionalProperties":false,"x-order":[]})",
      R"({"type":"string","minLength":2001})",
      R"({"type":"string","format":"email","maxLength":40})",
      R"({"type":"string","format":"uuid","maxLength":10})",
      R"({"type":"string","enum":["2024-01-01"],"format":"date"})",
      R"({"type":"integer","multipleOf":7})",
      R"({"type":"number","multipleOf":0.5,"minimum":0,"maximum":2})",
      R"({"allOf":[{"type":"integer","multipleOf":2},{"multipleOf":3}]})",
      R"({"allOf":[{"type":"string","format":"date"},{"format":"uuid"}]})",
      R"({"type":"object","dependentSchemas":{"a":{}}})",
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"array","items":[{"type":"number"}]})",
      R"({"if":{"type":"string"},"then":{"minLength":1}})",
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
    // The exception type is part of the expectation; any other exception fails the row.
    // textGrammar has compared the check with the writer by then, so both sides have been asked
    // about this schema.
    EXPECT_THROW(textGrammar(schema), GenerationSchemaError);
  }
}

TEST(SchemaGrammarTest, NestingIsBoundedAtTheDocumentedDepth) {
  // Depth counts the arrays around the innermost null: nested(0) is the null schema alone and
  // nested(2) is an array of arrays of null.
  auto nested = [](size_t depth) {
    std::string schema = R"({"type":"null"})";
    for (size_t i = 0; i < depth; ++i) schema = R"({"type":"array","items":)" + schema + "}";
    return schema;
  };
  const std::string deepest = textGrammar(nested(maximumSchemaDepth));
  const std::string value = repeated("[", maximumSchemaDepth) + "null" + repeated("]", maximumSchemaDepth);
  // The value has one pair of brackets for each array of the schema. One more pair puts an array
  // where the innermost schema wants null, so it is refused.
  checkCase(deepest, {"", {value}, {"[" + value + "]"}});
  // A single level more is enough for the refusal, which fixes the bound from both sides.
  EXPECT_THROW(textGrammar(nested(maximumSchemaDepth + 1)), GenerationSchemaError);
}

// gbnfDecimalRange returns an expression, not a whole grammar, so each test sets it behind "root
// ::=" before parsing.
TEST(SchemaGrammarTest, DecimalRangesMatchTheirIntegersExactly) {
  // The ranges vary where a digit-by-digit split can go wrong: a single value, bounds of equal
  // length, bounds of different length such as 5 to 123, and bounds beside a carry such as 990 to
  // 1009 or 1999 to 2001.
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, 0},     {0, 9},     {1, 9},    {5, 123},   {10, 99},  {99, 1000}, {123, 4567}, {7, 7},
      {1000, 1999}, {0, 9999}, {9, 99},   {99, 9999}, {990, 1009}, {1999, 2001}, {9989, 9998}, {0, 9998}};
  for (const auto& [low, high] : ranges) {
    SCOPED_TRACE(std::to_string(low) + ".." + std::to_string(high));
    const std::optional<GrammarMatcher> grammar = GrammarMatcher::parse("root ::= " + gbnfDecimalRange(low, high) + "\n");
    ASSERT_TRUE(grammar.has_value());
    // The largest bound in the table is 9999, so counting to 12000 tries every number inside each
    // range, those on both sides of it, and numbers with one digit more.
    for (uint64_t number = 0; number <= 12000; ++number) {
      ASSERT_EQ(grammar->accepts(std::to_string(number)), number >= low && number <= high) << number;
    }
    // A leading zero is refused even for a value within the range: 0 to 9 gives the text 00 here,
    // and 5 to 123 gives 05.
    EXPECT_FALSE(grammar->accepts("0" + std::to_string(low)));
  }
  const std::optional<GrammarMatcher> wide =
      GrammarMatcher::parse("root ::= " + gbnfDecimalRange(123456789012345678ULL, 987654321098765432ULL) + "\n");
  ASSERT_TRUE(wide.has_value());
  // Both bounds belong to the range, and the third number lies between them without sharing their
  // first digits.
  for (const std::string taken : {"123456789012345678", "987654321098765432", "500000000000000000"}) {
    EXPECT_TRUE(wide->accepts(taken)) << taken;
  }
  // One below the lower bound, one above the upper bound, and a number with nineteen digits where
  // the bounds have eighteen.
  for (const std::string refused : {"123456789012345677", "987654321098765433", "1000000000000000000"}) {
    EXPECT_FALSE(wide->accepts(refused)) << refused;
  }
  // Below fifteen nines (the bound of an unbounded number): the numbers that
  // begin with a run of nines share it, so the matcher starts with a stack
  // per first digit class, not one per length of the run.
  const std::optional<GrammarMatcher> nines =
      GrammarMatcher::parse("root ::= " + gbnfDecimalRange(0, 999999999999998ULL) + "\n");
  ASSERT_TRUE(nines.has_value());
  // The bound is fourteen nines and an 8. The other texts leave the run of nines at different
  // places: 989999999999999 at its second digit, 99999999999999 by ending one digit early.
  for (const std::string taken : {"0", "9", "99", "999999999999998", "989999999999999", "99999999999999"}) {
    EXPECT_TRUE(nines->accepts(taken)) << taken;
  }
  // The first is one above the bound and differs from it only in the last digit, the second has
  // sixteen digits, and the third is 9 with a leading zero.
  for (const std::string refused : {"999999999999999", "1000000000000000", "09"}) {
    EXPECT_FALSE(nines->accepts(refused)) << refused;
  }
  // Reading the bound itself follows the run of nines to its end, so the counts cover each point
  // where a number could leave the run.
  const std::optional<std::vector<size_t>> stacks = nines->stacksWhileReading("999999999999998");
  ASSERT_TRUE(stacks.has_value());
  EXPECT_LE(*std::max_element(stacks->begin(), stacks->end()), 4u);
}

// A thread keeps the ranges it wrote: a range asked for again, after many
// others have pushed it out, or on a thread that never wrote it, is the same
// text, and ranges that differ in one bound never share one.
TEST(SchemaGrammarTest, DecimalRangesAreTheSameTextWhenAskedAgain) {
  // Some pairs differ only in the lower bound, such as 0 and 1 up to fifteen nines, and some only
  // in the upper, such as 1000 to 1000 and 1000 to 1001. A kept text looked up by one bound alone
  // would return the wrong range for one of them.
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, 999999999999998ULL}, {1, 999999999999999ULL}, {0, 999999999999999ULL}, {1000, 1000}, {1000, 1001}, {7, 7}};
  std::vector<std::string> first;
  for (const auto& [low, high] : ranges) first.push_back(gbnfDecimalRange(low, high));
  for (size_t i = 0; i < ranges.size(); ++i) {
    // All fifteen pairs are compared, since two equal texts would let the later comparisons pass
    // with a mixed-up range.
    for (size_t j = i + 1; j < ranges.size(); ++j) EXPECT_NE(first[i], first[j]) << i << " " << j;
  }
  // Asks in the original order and compares with the texts from the first round. It only reads
  // first and ranges, so it can run on another thread as it is.
  const auto askAgain = [&] {
    for (size_t i = 0; i < ranges.size(); ++i) EXPECT_EQ(gbnfDecimalRange(ranges[i].first, ranges[i].second), first[i]) << i;
  };
  askAgain();
  // A thousand other ranges from 0, with upper bounds from 7919 to 7919000. None of them is in the
  // table, so they can displace its entries but never renew one.
  for (uint64_t high = 1; high <= 1000; ++high) gbnfDecimalRange(0, high * 7919);
  askAgain();
  // The new thread has written no range yet and must reach the same texts by itself. It is joined
  // before ranges and first go out of scope, which the lambda refers to.
  std::thread other(askAgain);
  other.join();
}

TEST(SchemaGrammarTest, LiteralsKeepTheGrammarTextASCII) {
  const std::string literal = gbnfLiteral("a\"b\\c\n\x7F\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(literal, R"("a\"b\\c\x0A\x7F\u00E9\U0001F600")");
  const std::optional<GrammarMatcher> grammar = GrammarMatcher::parse("root ::= " + literal + "\n");
  ASSERT_TRUE(grammar.has_value());
  // The escapes belong to the grammar text only. Once parsed, the literal takes the original
  // characters, so what is offered here is the unescaped input.
  EXPECT_TRUE(grammar->accepts("a\"b\\c\n\x7F\xC3\xA9\xF0\x9F\x98\x80"));
}

// ---- Trees of nodes -----------------------------------------------------------

using Schema = DynamicGenerationSchema;

// The counterpart of textGrammar for node trees. The dependencies go to the check and to the
// writer alike; without them the two would be judging different schemas. A refusal leaves as
// GenerationSchemaError here too.
std::string treeGrammar(const Schema& root, const std::vector<Schema>& dependencies = {}) {
  expectCheckAgrees(GenerationSchema::Assembled{root}, dependencies);
  SchemaGrammar grammar;
  const std::string rule = grammar.addSchemaTree(root, dependencies);
  return grammar.text(rule);
}

TEST(SchemaGrammarTest, NodeTreesAdmitExactlyTheirValues) {
  // A choice listed twice is no error: "S" stands here two times and the grammar is still written.
  const Schema size = Schema::anyOf("size", std::nullopt, {"S", "M", "S"});
  // Guides of the same kind are combined to the strictest: of the maximums 20 and 9 the lower one
  // holds, so a count of 9 is taken below and 10 is refused.
  const Schema count = Schema::value(ValueType::integer, {{GenerationGuide::Kind::minimum, 1},
                                                          {GenerationGuide::Kind::maximum, 20},
                                                          {GenerationGuide::Kind::maximum, 9}});
  // The last field of a member says whether it may be left out: a line without "count" is taken
  // below.
  const Schema line = Schema::object("line", std::nullopt,
                                     {{"size", std::nullopt, size, false}, {"count", "how many", count, true}});
  // Members are written in the order listed here, so a text with "paid" before "lines" is refused.
  // "paid" is listed twice with different types; the first, a boolean, is the one that counts, and
  // it appears once, so both "yes" and a second "paid" are refused.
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

  // A negative minimum asks for nothing, so the empty array is taken. A negative maximum is
  // another matter and is refused in the next test.
  checkCase(treeGrammar(Schema::arrayOf(Schema::value(ValueType::integer), -1, std::nullopt)),
            {"", {"[]", "[1,-2]"}, {"[1.5]"}});
  // An object without members takes only the empty object; other names are not let in.
  checkCase(treeGrammar(Schema::object("empty", std::nullopt, {})), {"", {"{}"}, {"{\"a\":1}"}});
  // With a minimum alone the upper end stays at fifteen digits, as for an integer without bounds.
  checkCase(treeGrammar(Schema::value(ValueType::integer, {{GenerationGuide::Kind::minimum, -3}})),
            {"", {"-3", "0", "999999999999999"}, {"-4"}});
}

TEST(SchemaGrammarTest, RefusesTreesThatAdmitNothingAndOddDependencies) {
  const Schema text = Schema::value(ValueType::string);
  // Each row holds a function instead of a finished grammar, so the exception comes up inside
  // EXPECT_THROW and not while the table is being built. A dependency is judged even when the root
  // never refers to it: the root here is a plain string, and a choice without entries among the
  // dependencies is still refused, as is one without a name.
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
  // The counterpart to the refused rows: two dependencies with different names are accepted
  // although the root uses neither, so it is the shared name that was refused above and not the
  // number of dependencies.
  EXPECT_NO_THROW(treeGrammar(text, {Schema::object("A", std::nullopt, {}), Schema::anyOf("B", std::nullopt, {"x"})}));
}

// Nesting past the bound is refused with the same words whichever way the
// schema nests: members, choices, or a tree of nodes.
TEST(SchemaGrammarTest, NestingPastTheBoundIsRefusedWithOneMessageOnEveryPath) {
  // Puts the two halves around the schema depth times, from the inside out. before must open
  // exactly what after closes, or the result is not JSON and would be refused for another reason.
  auto wrapped = [](size_t depth, const std::string& before, const std::string& after) {
    std::string schema = R"({"type":"null"})";
    for (size_t i = 0; i < depth; ++i) schema = before + schema + after;
    return schema;
  };
  // The same nesting as nodes: a string inside depth arrays without bounds.
  auto tree = [](size_t depth) {
    Schema schema = Schema::value(ValueType::string);
    for (size_t i = 0; i < depth; ++i) schema = Schema::arrayOf(schema, std::nullopt, std::nullopt);
    return schema;
  };
  struct Row {
    std::string name;
    std::function<std::string(size_t)> grammarAt;
    // The smallest depth that must be refused. One less must still be written, so each row fixes
    // the bound from both sides.
    size_t firstRefused;
  };
  // The alternatives of the innermost choice are not checked for depth
  // themselves (only a choice, an item or a member is), so nested choices
  // reach the bound one level further down.
  const std::vector<Row> rows = {
      {"items", [&](size_t depth) { return textGrammar(wrapped(depth, R"({"type":"array","items":)", "}")); },
       maximumSchemaDepth + 1},
      {"members",
       [&](size_t depth) {
         return textGrammar(wrapped(depth, R"({"type":"object","properties":{"a":)", R"(},"required":["a"]})"));
       },
       maximumSchemaDepth + 1},
      {"choices", [&](size_t depth) { return textGrammar(wrapped(depth, R"({"anyOf":[{"type":"string"},)", "]}")); },
       maximumSchemaDepth + 2},
      {"tree", [&](size_t depth) { return treeGrammar(tree(depth)); }, maximumSchemaDepth + 1},
  };
  // The number is spelled out in this text while the rows count with maximumSchemaDepth, so the
  // two have to change together.
  const std::string expected = "The schema cannot be followed as a grammar: schemas nested deeper than 64";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NO_THROW(row.grammarAt(row.firstRefused - 1));
    // EXPECT_THROW would check only the type; catching the exception by hand gives access to its
    // text. The line after the call is reached only when nothing was thrown.
    try {
      row.grammarAt(row.firstRefused);
      ADD_FAILURE() << "nesting past the bound was written";
    } catch (const GenerationSchemaError& error) {
      EXPECT_STREQ(error.what(), expected.c_str());
    }
  }
}

// The stack probe counts what llama.cpp's matcher holds as each character
// arrives: alternatives that share a first character each keep a stack.
TEST(GrammarMatcherTest, CountsTheStacksBeforeEachCharacter) {
  const std::optional<GrammarMatcher> shared = GrammarMatcher::parse("root ::= \"a\" (\"b\" | \"c\") | \"ab\"\n");
  ASSERT_TRUE(shared.has_value());
  // Before the first character there are two stacks, one for each alternative of the root. After
  // "a" the first alternative splits into "b" and "c" and the second still waits for its "b",
  // which makes three.
  EXPECT_EQ(shared->stacksWhileReading("ab"), (std::vector<size_t>{2, 3}));
  // The counts are taken before each character is read, so "c" as the last one gives the same
  // numbers as "b", although it fits only one of the three stacks.
  EXPECT_EQ(shared->stacksWhileReading("ac"), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(shared->stacksWhileReading("a"), std::nullopt);   // not finished
  EXPECT_EQ(shared->stacksWhileReading("ax"), std::nullopt);  // refused
  const std::optional<GrammarMatcher> factored = GrammarMatcher::parse("root ::= \"a\" (\"b\" | \"c\")\n");
  ASSERT_TRUE(factored.has_value());
  // The same two texts with "a" written once: a single stack at the start, then one each for "b"
  // and "c". This is the saving that the stack limits in the range and multiple tests look for.
  EXPECT_EQ(factored->stacksWhileReading("ab"), (std::vector<size_t>{1, 2}));
  // A character outside ASCII that the grammar refuses at once gives no counts, as any other
  // refused text does.
  EXPECT_EQ(factored->stacksWhileReading("é"), std::nullopt);
}

}  // namespace
}  // namespace platform::lm::llama
