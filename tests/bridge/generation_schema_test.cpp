// Unit tests of makeGenerationSchema and dynamicSchema against a recording
// platform: the route taken, the exact text the decoder gets, whole node trees
// of the fallback, SchemaError and its text form.
#include "quor_ai_helper/generation_schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tests/bridge/small_stack.h"

namespace bridge {
namespace {

namespace lm = platform::lm;

// Feeds JSON schemas to makeGenerationSchema and dynamicSchema and checks what reaches the
// platform. A recording platform notes the text sent to the decoder and the trees sent to the
// assembler, and can refuse either request, which drives the code from the decoder route into the
// fallback. Trees are turned into JSON by nodeJSON, so a whole tree is checked with one string
// comparison. Further tests pin down which node a SchemaError names, how its text is escaped, and
// how both routes behave at the deepest nesting the reader accepts.
JSONValue json(const std::string& text) {
  std::optional<JSONValue> value = JSONValue::parse(text);
  // A fatal assertion cannot be used in a function that returns a value, so bad input is reported
  // here and the test goes on with a null value.
  EXPECT_TRUE(value.has_value()) << "test input is not JSON: " << text;
  return value.value_or(JSONValue());
}

// The fallback text is not JSON, so a value that cannot be encoded never matches an expected tree
// and shows up by name in the failure output.
std::string encoded(const JSONValue& value) { return value.encodedData().value_or("<not encodable>"); }

// Absent text becomes null, which keeps it apart from an empty description.
JSONValue optionalText(const std::optional<std::string>& text) { return text ? JSONValue(*text) : JSONValue(); }
JSONValue optionalCount(const std::optional<int64_t>& count) {
  // JSON numbers are doubles here. Counts up to 2^53 convert exactly, and so does -2^63, a power
  // of two used in the array tests.
  return count ? JSONValue(static_cast<double>(*count)) : JSONValue();
}

// A node tree as JSON, so whole trees compare as one text.
JSONValue nodeJSON(const lm::DynamicGenerationSchema& schema) {
  // Recurses through properties and array items, so it uses stack in proportion to the depth of
  // the tree. The deep tests therefore call it on the innermost node only.
  return std::visit(
      [](const auto& node) -> JSONValue {
        using Node = std::decay_t<decltype(node)>;
        // The branches must be chosen at compile time, because the lambda is instantiated for each
        // node type and the members used in one branch do not exist in the others.
        if constexpr (std::is_same_v<Node, lm::DynamicGenerationSchema::Object>) {
          JSONValue::Array properties;
          for (const auto& property : node.properties) {
            properties.push_back(JSONValue::Object{{"name", property.name},
                                                   {"description", optionalText(property.description)},
                                                   {"isOptional", property.isOptional},
                                                   {"schema", nodeJSON(property.schema)}});
          }
          return JSONValue::Object{{"kind", "object"},
                                   {"name", node.name},
                                   {"description", optionalText(node.description)},
                                   {"properties", properties}};
        } else if constexpr (std::is_same_v<Node, lm::DynamicGenerationSchema::AnyOf>) {
          JSONValue::Array choices(node.choices.begin(), node.choices.end());
          return JSONValue::Object{{"kind", "anyOf"},
                                   {"name", node.name},
                                   {"description", optionalText(node.description)},
                                   {"choices", choices}};
        } else if constexpr (std::is_same_v<Node, lm::DynamicGenerationSchema::Value>) {
          // Indexed by the numeric value of the node's type, so the order must follow that enum. A
          // type inserted in its middle would shift the names, and one added at its end would read
          // past the array.
          static const char* const kinds[] = {"string", "integer", "double", "boolean"};
          JSONValue::Array guides;
          for (const lm::GenerationGuide& guide : node.guides) {
            const char* kind = guide.kind == lm::GenerationGuide::Kind::minimum ? "minimum" : "maximum";
            // Each guide becomes its own one-member object inside an array. A single object
            // holding both bounds would be written in key order and hide the order in which the
            // guides were added.
            guides.push_back(JSONValue::Object{{kind, static_cast<double>(guide.value)}});
          }
          return JSONValue::Object{{"kind", kinds[static_cast<int>(node.type)]}, {"guides", guides}};
        } else {
          // What is left is the array node. Its items pointer is dereferenced without a check, so
          // an array node must always carry an item schema.
          return JSONValue::Object{{"kind", "array"},
                                   {"items", nodeJSON(*node.items)},
                                   {"minimumElements", optionalCount(node.minimumElements)},
                                   {"maximumElements", optionalCount(node.maximumElements)}};
        }
      },
      schema.node());
}

// Records every schema request; the decoder and the assembler can be told to refuse.
class RecordingPlatform : public lm::LanguageModelPlatform {
 public:
  // When false, decodeSchema throws, which is how a test forces the fallback.
  bool decoderAccepts = true;
  // When set, assembleSchema throws a copy of this error; when empty, assembly succeeds.
  std::optional<lm::GenerationSchemaError> assemblyError;

  std::vector<std::string> decoded;
  std::vector<lm::DynamicGenerationSchema> assembled;
  // One entry per assembleSchema call, at the same index as the root in assembled.
  std::vector<size_t> dependencyCounts;

  lm::OperatingSystemVersion operatingSystemVersion() const override { return {27, 0}; }
  // Null is enough for models and sessions, since the tests here look only at schema requests.
  std::shared_ptr<const lm::SystemLanguageModel> defaultModel() override { return nullptr; }
  std::shared_ptr<const lm::SystemLanguageModel> makeModel(lm::UseCase, lm::Guardrails) override { return nullptr; }
  std::unique_ptr<lm::LanguageModelSession> makeSession(std::shared_ptr<const lm::SystemLanguageModel>, lm::Tools,
                                                        const lm::Instructions&) override {
    return nullptr;
  }

  lm::GenerationSchema decodeSchema(const std::string& jsonText) override {
    // Recorded before the refusal, so a test can see that the decoder was asked even when it then
    // threw.
    decoded.push_back(jsonText);
    if (!decoderAccepts) throw lm::GenerationSchemaError("refused");
    return lm::GenerationSchema(lm::GenerationSchema::DecodedFromJSON{jsonText});
  }
  lm::GenerationSchema assembleSchema(const lm::DynamicGenerationSchema& root,
                                      const std::vector<lm::DynamicGenerationSchema>& dependencies) override {
    // Both records are made before the possible throw, so a refused assembly is still counted.
    assembled.push_back(root);
    dependencyCounts.push_back(dependencies.size());
    if (assemblyError) throw *assemblyError;
    return lm::GenerationSchema(lm::GenerationSchema::Assembled{root});
  }
};

// Traces one normalization. The pattern goes, and so does the minimum of -3e9, which lies outside
// the 32-bit range, while the maximum of 10 stays. The name argument becomes the title and
// additionalProperties is set to false. The x-order lists the required b before a; zz stays in
// required but is left out of x-order because no property has that name.
TEST(MakeGenerationSchema, DecoderGetsTheNormalizedSchemaAsEncodedText) {
  RecordingPlatform platform;
  JSONValue schema = json(
      R"({"type":"object","description":"a/b","properties":{"b":{"type":"string","pattern":"^a"},"a":{"type":"integer","minimum":-3e9,"maximum":10}},"required":["b","zz"]})");
  lm::GenerationSchema result = makeGenerationSchema(platform, "Response", schema);

  const std::string expected =
      R"({"additionalProperties":false,"description":"a/b","properties":{"a":{"maximum":10,"type":"integer"},"b":{"type":"string"}},"required":["b","zz"],"title":"Response","type":"object","x-order":["b","a"]})";
  // Compared as raw text, so member order, number form and the unescaped slash in a/b all count.
  EXPECT_EQ(platform.decoded, std::vector<std::string>{expected});
  EXPECT_TRUE(platform.assembled.empty());
  const auto* decoded = std::get_if<lm::GenerationSchema::DecodedFromJSON>(&result.source());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->text, expected);
}

// After a refusal the decoder is not tried again. The tree takes its name from the argument and
// not from the title, n is optional because nothing requires it, its maximum of 7 becomes a guide,
// and the pattern leaves no trace.
TEST(MakeGenerationSchema, RefusedDocumentFallsBackToTheSchemaAsReceived) {
  RecordingPlatform platform;
  platform.decoderAccepts = false;
  JSONValue schema =
      json(R"({"title":"Ignored","type":"object","properties":{"n":{"type":"integer","maximum":7,"pattern":"x"}}})");
  lm::GenerationSchema result = makeGenerationSchema(platform, "tool", schema);

  EXPECT_EQ(platform.decoded.size(), 1u);
  ASSERT_EQ(platform.assembled.size(), 1u);
  // Nested schemas sit inside the root node, so the dependency list is empty.
  EXPECT_EQ(platform.dependencyCounts, std::vector<size_t>{0});
  const std::string expected =
      R"({"kind":"object","name":"tool","description":null,"properties":[{"name":"n","description":null,"isOptional":true,"schema":{"kind":"integer","guides":[{"maximum":7}]}}]})";
  // The expected text is parsed and encoded again, so its members may be written in any order and
  // with any spacing. Only the order inside arrays matters.
  EXPECT_EQ(encoded(nodeJSON(platform.assembled[0])), encoded(json(expected)));
  const auto* assembled = std::get_if<lm::GenerationSchema::Assembled>(&result.source());
  ASSERT_NE(assembled, nullptr);
  EXPECT_EQ(encoded(nodeJSON(assembled->root)), encoded(json(expected)));
}

TEST(MakeGenerationSchema, UnencodableSchemaSkipsTheDecoder) {
  RecordingPlatform platform;
  // The not-a-number makes encoding fail, so there is no text to give the decoder. It sits in a
  // member that the fallback does not read, so the tree can still be built.
  JSONValue schema(JSONValue::Object{{"type", "number"}, {"default", std::nan("")}});
  makeGenerationSchema(platform, "x", schema);
  EXPECT_TRUE(platform.decoded.empty());
  ASSERT_EQ(platform.assembled.size(), 1u);
  // This literal is compared as it stands, so its members must already be in sorted order.
  EXPECT_EQ(encoded(nodeJSON(platform.assembled[0])), R"({"guides":[],"kind":"double"})");
}

TEST(MakeGenerationSchema, FallbackFailuresPropagate) {
  {
    // The root is refused while the tree is being built, so the error carries the name passed in
    // and the assembler is never reached.
    SCOPED_TRACE("a root that is not an object");
    RecordingPlatform platform;
    platform.decoderAccepts = false;
    try {
      makeGenerationSchema(platform, "Response", json(R"("text")"));
      // Reached only if the call returns. Without this line the test would pass when nothing is
      // thrown.
      ADD_FAILURE() << "no SchemaError";
    } catch (const SchemaError& error) {
      EXPECT_EQ(error.errorCase(), SchemaError::Case::invalid);
      EXPECT_EQ(error.message(), "schema for Response is not an object");
    }
    EXPECT_TRUE(platform.assembled.empty());
  }
  {
    SCOPED_TRACE("the platform refuses to assemble");
    RecordingPlatform platform;
    platform.decoderAccepts = false;
    // The platform's own error must come through with its type and description unchanged, not
    // wrapped in a SchemaError.
    platform.assemblyError = lm::GenerationSchemaError("duplicate name");
    try {
      makeGenerationSchema(platform, "Response", json("{}"));
      ADD_FAILURE() << "no GenerationSchemaError";
    } catch (const lm::GenerationSchemaError& error) {
      EXPECT_EQ(error.description(), "duplicate name");
    }
  }
}

struct NodeRow {
  std::string label;
  // Name handed to dynamicSchema. It names the root if that is an object or a choice, and it is
  // the stem of the names given to array items.
  std::string name;
  std::string schema;
  std::string expected;  // the tree as nodeJSON writes it
};

// The SchemaError is caught inside the loop, so a row that fails to build is reported and the rows
// after it still run.
void expectTrees(const std::vector<NodeRow>& rows) {
  for (const NodeRow& row : rows) {
    SCOPED_TRACE(row.label);
    try {
      EXPECT_EQ(encoded(nodeJSON(dynamicSchema(row.name, json(row.schema)))), encoded(json(row.expected)));
    } catch (const SchemaError& error) {
      ADD_FAILURE() << error.textForm();
    }
  }
}

// Integer guides come out minimum first, whatever the order in the schema. A bound is used only if
// it is a whole number within plus or minus 2147483647; -2147483648 is dropped although it would
// fit in 32 bits, since the range is symmetric. Bounds that are fractional, strings or null are
// skipped without an error, and one unusable bound does not affect the other. The number type
// ignores its bounds altogether.
TEST(DynamicSchema, ValueTypesAndGuides) {
  const std::string noGuides = R"("guides":[])";
  expectTrees({
      {"string, description dropped", "s", R"({"type":"string","description":"d","pattern":"x"})",
       R"({"kind":"string",)" + noGuides + "}"},
      {"integer guides in order", "i", R"({"type":"integer","maximum":10,"minimum":0})",
       R"({"kind":"integer","guides":[{"minimum":0},{"maximum":10}]})"},
      {"integer bounds not usable", "i", R"({"type":"integer","minimum":1.5,"maximum":3e9})",
       R"({"kind":"integer",)" + noGuides + "}"},
      {"integer maximum only", "i", R"({"type":"integer","maximum":7})",
       R"({"kind":"integer","guides":[{"maximum":7}]})"},
      {"integer at the 32-bit edges", "i", R"({"type":"integer","minimum":-2147483647,"maximum":2147483647})",
       R"({"kind":"integer","guides":[{"minimum":-2147483647},{"maximum":2147483647}]})"},
      {"integer just beyond the edges", "i", R"({"type":"integer","minimum":-2147483648,"maximum":2147483648})",
       R"({"kind":"integer",)" + noGuides + "}"},
      {"integer bounds as strings", "i", R"({"type":"integer","minimum":"1","maximum":null})",
       R"({"kind":"integer",)" + noGuides + "}"},
      {"number reads no bounds", "n", R"({"type":"number","minimum":0,"maximum":5})",
       R"({"kind":"double",)" + noGuides + "}"},
      {"boolean", "b", R"({"type":"boolean","description":"d"})", R"({"kind":"boolean",)" + noGuides + "}"},
  });
}

TEST(DynamicSchema, ArraysAndElementCounts) {
  const std::string stringItems = R"({"kind":"string","guides":[]})";
  // The counts are pasted in as JSON text without quotes, so a caller passes either digits or the
  // word null.
  auto array = [&](const std::string& items, const std::string& minimum, const std::string& maximum) {
    return R"({"kind":"array","items":)" + items + R"(,"minimumElements":)" + minimum + R"(,"maximumElements":)" +
           maximum + "}";
  };
  // Element counts have a wider range than integer bounds. A whole number that fits in 64 signed
  // bits passes unchanged, even -1 or 1e10. At the edge -2^63 is kept while 2^63 is one too large
  // and reads as absent. Item names grow one level at a time, from tags to tagsItem to
  // tagsItemItem, and an array without items holds strings.
  expectTrees({
      {"no items: strings", "list", R"({"type":"array"})", array(stringItems, "null", "null")},
      {"counts passed through", "list", R"({"type":"array","minItems":-1,"maxItems":1e10})",
       array(stringItems, "-1", "10000000000")},
      {"fractional and non-number counts", "list", R"({"type":"array","minItems":2.5,"maxItems":"3"})",
       array(stringItems, "null", "null")},
      {"counts at the 64-bit edge", "list", R"({"type":"array","minItems":-9223372036854775808,"maxItems":9223372036854775808})",
       array(stringItems, "-9223372036854775808", "null")},
      {"item names grow by Item", "tags", R"({"type":"array","items":{"type":"array","items":{"type":"object"}}})",
       array(array(R"({"kind":"object","name":"tagsItemItem","description":null,"properties":[]})", "null", "null"),
             "null", "null")},
      {"item enum named after the items", "list", R"({"type":"array","items":{"enum":["a"],"description":"d"}})",
       array(R"({"kind":"anyOf","name":"listItem","description":"d","choices":["a"]})", "null", "null")},
  });
}

// An enum wins over type only if it is an array with at least one string: ["red",1,"blue"] gives
// the choices red and blue, whereas [1,2] has no string and leaves the decision to type. A missing
// type, a list of types or an unknown type name all lead to an object, and a description that is
// not a string counts as absent.
TEST(DynamicSchema, ChoicesAndObjects) {
  // Required properties come first, in the order required lists them, and the others follow in
  // byte order, so A precedes a and b. A required name without a property is skipped, and a name
  // listed twice is built twice. An object repeats its description on both the property and the
  // node, while a value node has nowhere to keep one, so only the property carries it.
  expectTrees({
      {"enum strings only", "color", R"({"enum":["red",1,"blue"],"description":"c"})",
       R"({"kind":"anyOf","name":"color","description":"c","choices":["red","blue"]})"},
      {"enum without strings", "n", R"({"type":"integer","enum":[1,2]})", R"({"kind":"integer","guides":[]})"},
      {"enum before type", "x", R"({"type":"object","enum":["x"]})",
       R"({"kind":"anyOf","name":"x","description":null,"choices":["x"]})"},
      {"enum not an array", "x", R"({"type":"string","enum":"x"})", R"({"kind":"string","guides":[]})"},
      {"type list is an object", "v", R"({"type":["string","null"]})",
       R"({"kind":"object","name":"v","description":null,"properties":[]})"},
      {"type null is an object", "v", R"({"type":"null","description":7})",
       R"({"kind":"object","name":"v","description":null,"properties":[]})"},
      {"empty object", "e", "{}", R"({"kind":"object","name":"e","description":null,"properties":[]})"},
      {"title ignored", "Root", R"({"title":"Other","description":"root"})",
       R"({"kind":"object","name":"Root","description":"root","properties":[]})"},
      {"property order and optional flags", "o",
       R"({"properties":{"b":{"type":"string"},"A":{"type":"string"},"a":{"type":"string"},"c":{"type":"string"}},"required":["c","zz"]})",
       R"({"kind":"object","name":"o","description":null,"properties":[
           {"name":"c","description":null,"isOptional":false,"schema":{"kind":"string","guides":[]}},
           {"name":"A","description":null,"isOptional":true,"schema":{"kind":"string","guides":[]}},
           {"name":"a","description":null,"isOptional":true,"schema":{"kind":"string","guides":[]}},
           {"name":"b","description":null,"isOptional":true,"schema":{"kind":"string","guides":[]}}]})"},
      {"required repeated builds twice", "o", R"({"properties":{"a":{"type":"boolean"}},"required":["a","a"]})",
       R"({"kind":"object","name":"o","description":null,"properties":[
           {"name":"a","description":null,"isOptional":false,"schema":{"kind":"boolean","guides":[]}},
           {"name":"a","description":null,"isOptional":false,"schema":{"kind":"boolean","guides":[]}}]})"},
      {"descriptions of properties", "o",
       R"({"properties":{"address":{"type":"object","description":"where"},"count":{"type":"integer","description":"how many"}}})",
       R"({"kind":"object","name":"o","description":null,"properties":[
           {"name":"address","description":"where","isOptional":true,"schema":{"kind":"object","name":"address","description":"where","properties":[]}},
           {"name":"count","description":"how many","isOptional":true,"schema":{"kind":"integer","guides":[]}}]})"},
      {"properties not an object", "o", R"({"type":"object","properties":[{"a":1}],"required":["a"]})",
       R"({"kind":"object","name":"o","description":null,"properties":[]})"},
      {"unknown members ignored", "o",
       R"({"anyOf":[5],"$defs":{"d":5},"additionalProperties":5,"x-order":["z"],"$ref":"#","properties":{"p":{"type":"string"}}})",
       R"({"kind":"object","name":"o","description":null,"properties":[
           {"name":"p","description":null,"isOptional":true,"schema":{"kind":"string","guides":[]}}]})"},
  });
}

// Property names match by canonical equivalence and not by bytes, so either spelling in required
// finds the property. The spelling chosen also becomes the name of the nested object.
TEST(DynamicSchema, NamesCompareCanonically) {
  // U+00E9 as a single code point; decomposed is the letter e followed by the combining accent
  // U+0301.
  const std::string composed = "\xC3\xA9";
  const std::string decomposed = "e\xCC\x81";
  expectTrees({
      // A required property is built under the spelling "required" gives it,
      // as the normalizer's "x-order" lists it.
      {"decomposed required name marks the composed property required", "o",
       R"({"properties":{"f":{"type":"string"},")" + composed + R"(":{"type":"object","description":"d"}},"required":[")" +
           decomposed + R"("]})",
       R"({"kind":"object","name":"o","description":null,"properties":[
           {"name":")" + decomposed + R"(","description":"d","isOptional":false,"schema":{"kind":"object","name":")" +
           decomposed + R"(","description":"d","properties":[]}},
           {"name":"f","description":null,"isOptional":true,"schema":{"kind":"string","guides":[]}}]})"},
      // Two spellings of one name are one property as the schema is read: the last.
      {"a property given under both spellings", "o",
       R"({"properties":{")" + composed + R"(":{"type":"string"},")" + decomposed + R"(":{"type":"integer"}}})",
       R"({"kind":"object","name":"o","description":null,"properties":[
           {"name":")" + decomposed + R"(","description":null,"isOptional":true,"schema":{"kind":"integer","guides":[]}}]})"},
  });
}

struct FailureRow {
  std::string label;
  std::string name;
  std::string schema;
  // Name of the node where building stopped, which is often not the root.
  std::string failingName;
};

// Building goes depth first and stops at the first bad node, so the name in the error reveals the
// order. With a and b both bad, b is named if it is required, otherwise a, which sorts first. In
// the last row the zero under z is met before the bad b, because the whole subtree of a is built
// first.
TEST(DynamicSchema, FirstNodeThatIsNotAnObjectInBuildOrder) {
  const std::vector<FailureRow> rows = {
      {"string root", "Response", R"("x")", "Response"},
      {"number root", "Response", "3", "Response"},
      {"array root", "Response", "[{}]", "Response"},
      {"property schema", "Response", R"({"type":"object","properties":{"a":true}})", "a"},
      {"items", "list", R"({"type":"array","items":5})", "listItem"},
      {"items null", "list", R"({"type":"array","items":null})", "listItem"},
      {"required property first", "o", R"({"properties":{"a":1,"b":2},"required":["b"]})", "b"},
      {"sorted order otherwise", "o", R"({"properties":{"b":1,"a":2}})", "a"},
      {"a subtree completes before the next property", "o",
       R"({"properties":{"a":{"properties":{"z":{"type":"array","items":0}}},"b":2}})", "zItem"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.label);
    try {
      dynamicSchema(row.name, json(row.schema));
      ADD_FAILURE() << "no SchemaError";
    } catch (const SchemaError& error) {
      EXPECT_EQ(error.message(), "schema for " + row.failingName + " is not an object");
    }
  }
}

struct TextFormRow {
  std::string name;
  std::string textForm;
};

// The message can hold arbitrary text only through the node name, so each name is given to a null
// schema, which fails at the root. Quotes, backslashes, line feeds, carriage returns and tabs are
// escaped. The last row shows that other bytes pass through raw, including a slash, UTF-8
// sequences and the control byte 0x01.
TEST(SchemaError, TextFormEscapesQuotesBackslashesAndLineBreaks) {
  const std::vector<TextFormRow> rows = {
      {"a", R"(invalid("schema for a is not an object"))"},
      {"say \"hi\"", R"(invalid("schema for say \"hi\" is not an object"))"},
      {"back\\slash", R"(invalid("schema for back\\slash is not an object"))"},
      {"line\nfeed\rreturn\ttab", R"(invalid("schema for line\nfeed\rreturn\ttab is not an object"))"},
      {"\\\"", R"(invalid("schema for \\\" is not an object"))"},
      {"caf\xC3\xA9/\x01", "invalid(\"schema for caf\xC3\xA9/\x01 is not an object\")"},
  };
  for (const TextFormRow& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      dynamicSchema(row.name, JSONValue());
      ADD_FAILURE() << "no SchemaError";
    } catch (const SchemaError& error) {
      EXPECT_EQ(error.textForm(), row.textForm);
      // The standard what() gives the same text, so a handler that knows only std::exception
      // reports it too.
      EXPECT_STREQ(error.what(), row.textForm.c_str());
    }
  }
}

// A chain of `depth` nested array schemas, the innermost an integer.
std::string nestedArrays(size_t depth) {
  std::string text;
  // Starts at 1 because the innermost integer schema is a level of its own: a depth of 3 gives two
  // arrays around one integer. The depth must be at least 1, or depth - 1 below would wrap around.
  for (size_t level = 1; level < depth; ++level) text += R"({"type":"array","items":)";
  text += R"({"type":"integer","minimum":1})";
  text.append(depth - 1, '}');
  return text;
}

// Covers the longest chains the reader accepts, one of properties and one of arrays, so a lower
// limit on nesting in the tree builder would show up here.
TEST(DynamicSchema, DeepestReadableSchema) {
  const size_t depth = JSONValue::maximumDepth;
  std::optional<JSONValue> schema = JSONValue::parse(nestedArrays(depth));
  ASSERT_TRUE(schema.has_value()) << "the reader refuses a chain of maximumDepth objects";
  // Objects nest two JSON levels per property.
  std::string text = "{}";
  // Each pass adds two levels around the innermost empty object, which is itself one level. With a
  // limit of 9 this makes 4 passes and 2 * 4 + 1 = 9 levels; an even limit leaves one level
  // unused.
  for (size_t level = 0; level < (depth - 1) / 2; ++level) {
    text = R"({"properties":{"a":)" + text + R"(},"required":["a"]})";
  }
  std::optional<JSONValue> objects = JSONValue::parse(text);
  ASSERT_TRUE(objects.has_value());

  // The trees are built, walked and destroyed inside the callback, so their destructors run under
  // the same stack limit as the builder. Only the parsing happens outside.
  EXPECT_TRUE(testing::runOnSmallStack([&] {
    size_t properties = 0;
    lm::DynamicGenerationSchema object = dynamicSchema("o", *objects);
    // Walks by pointer and not by recursion, so the check itself needs no stack per level.
    for (const lm::DynamicGenerationSchema* node = &object;;) {
      const auto& members = std::get<lm::DynamicGenerationSchema::Object>(node->node());
      if (members.properties.empty()) break;
      EXPECT_FALSE(members.properties[0].isOptional);
      node = &members.properties[0].schema;
      ++properties;
    }
    EXPECT_EQ(properties, (depth - 1) / 2);

    lm::DynamicGenerationSchema root = dynamicSchema("list", *schema);
    size_t arrays = 0;
    const lm::DynamicGenerationSchema* node = &root;
    // get_if returns null at the integer node, which ends the walk after depth - 1 arrays.
    while (const auto* array = std::get_if<lm::DynamicGenerationSchema::Array>(&node->node())) {
      ++arrays;
      node = array->items.get();
    }
    EXPECT_EQ(arrays, depth - 1);
    // The bound at the very bottom must survive; the node here has no children, so nodeJSON does
    // not recurse.
    EXPECT_EQ(encoded(nodeJSON(*node)), R"({"guides":[{"minimum":1}],"kind":"integer"})");

    RecordingPlatform platform;
    // Refusing the decoder sends the deepest schema through both routes in one call: encoding for
    // the decoder first, then building the tree.
    platform.decoderAccepts = false;
    makeGenerationSchema(platform, "list", *schema);
    EXPECT_EQ(platform.decoded.size(), 1u);
    EXPECT_EQ(platform.assembled.size(), 1u);
  }));
}

TEST(DynamicSchema, DeepFailureNamesTheInnermostNode) {
  const size_t depth = JSONValue::maximumDepth;
  std::string text;
  for (size_t level = 1; level < depth; ++level) text += R"({"type":"array","items":)";
  // A bare number takes the place of the innermost schema, so the failure appears only after all
  // the arrays around it have been entered.
  text += "0";
  text.append(depth - 1, '}');
  std::optional<JSONValue> schema = JSONValue::parse(text);
  ASSERT_TRUE(schema.has_value());
  std::string expectedName = "l";
  // Each array adds one Item to the name: a depth of 3 has two arrays and gives lItemItem.
  for (size_t level = 1; level < depth; ++level) expectedName += "Item";

  EXPECT_TRUE(testing::runOnSmallStack([&] {
    // Caught inside the callback, so the exception never has to leave it.
    try {
      dynamicSchema("l", *schema);
      ADD_FAILURE() << "no SchemaError";
    } catch (const SchemaError& error) {
      EXPECT_EQ(error.message(), "schema for " + expectedName + " is not an object");
    }
  }));
}

}  // namespace
}  // namespace bridge
