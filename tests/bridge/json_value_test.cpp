// Unit tests of JSONValue: reading, the exact output form, equality, value
// semantics, and the reader held against simdjson's strict DOM parser.
#include "quor_ai_helper/json_value.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace bridge {
namespace {

using namespace std::string_literals;

// Parses, encodes, compares and copies JSON values and checks the outcome against exact bytes,
// mostly through tables that pair an input with its expected text. Refusal and failure are
// expected results like any other, written as an empty optional. Reading and writing are also
// checked against each other by round trips, and acceptance is checked against simdjson on
// randomly damaged texts. The random tests use fixed seeds, so a failing input comes back on the
// next run.
struct ParseRow {
  std::string text;
  std::optional<std::string> encoded;  // nothing: parse must refuse the text
};

TEST(JSONValueParse, AcceptsAndRefusesExactly) {
  // Output is compact, with members in byte order of their names, so "10" comes before "9" and
  // capitals before small letters. A number too large for a double is refused, while one too
  // small, such as 1e-400, becomes 0. When a name is repeated byte for byte, the last value stays.
  const std::vector<ParseRow> rows = {
      {R"({"b":1,"a":[true,null,"x/y"]})", R"({"a":[true,null,"x/y"],"b":1})"},
      {" \t\r\n42 \n", "42"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"1.0", "1"},
      {"7e0", "7"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0", "0"},
      {"100000000000000000000", "1e+20"},
      {"9007199254740991", "9007199254740991"},
      {"9007199254740992", "9007199254740992"},
      {"-9007199254740991", "-9007199254740991"},
      {"0.1", "0.1"},
      {"1E400", std::nullopt},
      {"-1e309", std::nullopt},
      {"1e-400", "0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0001")", "\"\xC3\xA9\xF0\x9F\x98\x80/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\""},
      {R"("\u0000")", R"("\u0000")"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"B":1,"a":2,"A":3,"10":4,"9":5})", R"({"10":4,"9":5,"A":3,"B":1,"a":2})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {" [ 1 , [ ] , { } ] ", "[1,[],{}]"},
      // refused
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"tru", std::nullopt},
      {"nul", std::nullopt},
      {"True", std::nullopt},
      {"{} {}", std::nullopt},
      {"{}x", std::nullopt},
      {"[1,]", std::nullopt},
      {R"({"a":1,})", std::nullopt},
      {"[1 2]", std::nullopt},
      {R"({"a" 1})", std::nullopt},
      {"{a:1}", std::nullopt},
      {"'a'", std::nullopt},
      {"01", std::nullopt},
      {"-", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"0x10", std::nullopt},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {"-Infinity", std::nullopt},
      {"[1] // comment", std::nullopt},
      {"/* c */ 1", std::nullopt},
      {"\"abc", std::nullopt},
      {"\"a\tb\"", std::nullopt},    // raw control character
      {"\"a\nb\"", std::nullopt},
      {R"("\x41")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\ud800")", std::nullopt},       // lone high surrogate
      {R"("\udc00")", std::nullopt},       // lone low surrogate
      {R"("\ud800\u0041")", std::nullopt}, // high surrogate not followed by a low one
      {R"("\ud800x")", std::nullopt},
      {"\"\xC3\"", std::nullopt},          // truncated UTF-8
      {"\"\xED\xA0\x80\"", std::nullopt},  // surrogate encoded in UTF-8
      {"\"\xC0\xAF\"", std::nullopt},      // overlong
      {"\xEF\xBB\xBF{}", std::nullopt},    // byte order mark
      {"\f1", std::nullopt},               // not JSON whitespace
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE("text: " + row.text);
    const std::optional<JSONValue> value = JSONValue::parse(row.text);
    // Both sides must agree on acceptance before the text is compared. A mismatch ends the whole
    // test, so rows after it are not run.
    ASSERT_EQ(value.has_value(), row.encoded.has_value());
    if (value) {
      EXPECT_EQ(value->encodedData(), row.encoded);
    }
  }
}

TEST(JSONValueParse, KeepsTheCasesApart) {
  EXPECT_EQ(JSONValue::parse("true")->kind(), JSONValue::Kind::boolean);
  EXPECT_EQ(JSONValue::parse("1")->kind(), JSONValue::Kind::number);
  EXPECT_EQ(JSONValue::parse("0")->kind(), JSONValue::Kind::number);
  EXPECT_EQ(JSONValue::parse("null")->kind(), JSONValue::Kind::null);
  EXPECT_EQ(JSONValue::parse("\"1\"")->kind(), JSONValue::Kind::string);
  // The sign bit is read directly because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit(*JSONValue::parse("-0")->asNumber()));
  EXPECT_EQ(*JSONValue::parse("100000000000000000000")->asNumber(), 1e20);
  EXPECT_EQ(*JSONValue::parse("9007199254740993")->asNumber(), 9007199254740992.0);  // nearest double
}

// Wraps the number 1 in depth pairs, so a depth of 2 with square brackets gives [[1]].
std::string nested(size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JSONValueParse, NestingIsLimitedWithoutOverflow) {
  // Only containers count toward the limit; the number in the middle adds no level. The two chains
  // at exactly the limit are accepted, and one more array or object is refused.
  const size_t limit = JSONValue::maximumDepth;
  struct Row {
    std::string text;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {nested(limit, "[", "]"), true},
      {nested(limit + 1, "[", "]"), false},
      {nested(limit, R"({"k":)", "}"), true},
      {nested(limit + 1, R"({"k":)", "}"), false},
      {std::string(1'000'000, '['), false},  // far past the limit: refused, not a crash
      {nested(1'000'000, R"({"k":)", "}"), false},
  };
  for (const Row& row : rows) {
    // The trace shows only the length, since the longest text runs to 6,000,001 characters.
    SCOPED_TRACE("length " + std::to_string(row.text.size()));
    std::optional<JSONValue> value = JSONValue::parse(row.text);
    EXPECT_EQ(value.has_value(), row.accepted);
    if (value) {
      // The input has no spaces and one member per object, so an accepted text must come back
      // unchanged.
      EXPECT_EQ(value->encodedData(), row.text);
    }
  }
}

TEST(JSONValueEncode, WritesTheExactOutputForm) {
  struct Row {
    JSONValue value;
    std::optional<std::string> encoded;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Only quotes, backslashes and control characters below 0x20 are escaped; the slash, 0x7f,
  // U+2028 and accented letters stay raw. A not-a-number or an infinity has no JSON form and,
  // however deep it sits, makes the whole encoding fail instead of being written as null.
  const std::vector<Row> rows = {
      {JSONValue(4096), "4096"},
      {JSONValue(-0.0), "-0"},
      {JSONValue(0.5), "0.5"},
      {JSONValue(9007199254740991.0), "9007199254740991"},
      {JSONValue(-9007199254740991.0), "-9007199254740991"},
      {JSONValue(9007199254740992.0), "9007199254740992"},  // 2^53: any form that reads back
      {JSONValue(1e300), "1e+300"},
      {JSONValue(5e-324), "5e-324"},
      {JSONValue("a/b \"q\" \\ \x7f \xE2\x80\xA8 \xC3\xA9"s), "\"a/b \\\"q\\\" \\\\ \x7f \xE2\x80\xA8 \xC3\xA9\""},
      {JSONValue("line\nfeed\x1f"s), R"("line\nfeed\u001f")"},
      {JSONValue(JSONValue::Object{{"z", 1}, {"a", JSONValue::Object{{"y", true}, {"b", nullptr}}}}),
       R"({"a":{"b":null,"y":true},"z":1})"},
      {JSONValue(nan), std::nullopt},
      {JSONValue(JSONValue::Object{{"ok", 1}, {"bad", JSONValue::Array{1, infinity}}}), std::nullopt},
      {JSONValue(JSONValue::Array{"x", -infinity}), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoded.value_or("(fails)"));
    EXPECT_EQ(row.value.encodedData(), row.encoded);
  }
}

TEST(JSONValueEncode, FailedEncodingLeavesTheBufferUntouched) {
  std::string out = "prefix";
  // The bad number comes last, so the encoder has already passed two good elements when it fails.
  // None of their text may remain in the buffer.
  const JSONValue value(JSONValue::Array{1, "long text", std::numeric_limits<double>::quiet_NaN()});
  EXPECT_FALSE(value.encodeTo(out));
  EXPECT_EQ(out, "prefix");
}

// Long strings are scanned several bytes at a time: a quote, backslash or
// control character must be found at every offset within and across those
// words, and the bytes around it (0x20, 0x7f, and bytes at or above 0x80)
// kept as they are.
std::string quoted(const std::string& inner) {
  // Adds the quotes and nothing else; a caller that wants valid JSON must pass text that is
  // already escaped.
  std::string text = "\"";
  text += inner;
  text += '"';
  return text;
}

// Each case puts one special byte after 0 to 23 plain bytes and before a tail of chosen length,
// then checks reading and writing against the same text.
TEST(JSONValueString, SpecialBytesAreFoundAtEveryOffsetOfALongText) {
  struct Special {
    std::string raw;      // in the value
    std::string escaped;  // in the JSON text
  };
  const std::vector<Special> specials = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"},
                                         {"\x1f", "\\u001f"}, {std::string(1, '\0'), "\\u0000"}};
  // This is 23 bytes long, so the last offset takes all of it. The accented letter fills bytes 4
  // and 5 and the four-byte character bytes 8 to 11. An offset of 5, 9, 10 or 11 cuts one of them
  // apart, and so does a tail of 9.
  const std::string filler = "ab \x7f\xC3\xA9!~\xF0\x9F\x91\x8D 0123456789";  // plain bytes of every kind
  for (const Special& special : specials) {
    for (size_t offset = 0; offset < 24; ++offset) {
      for (size_t tail : {0, 1, 7, 8, 9, 17}) {
        const std::string raw = filler.substr(0, offset) + special.raw + filler.substr(0, tail);
        const std::string text = quoted(filler.substr(0, offset) + special.escaped + filler.substr(0, tail));
        SCOPED_TRACE(text);
        // Offsets inside a multi-byte character make ill-formed text: refused.
        const bool wellFormed = simdjson::validate_utf8(raw.data(), raw.size());
        std::optional<JSONValue> parsed = JSONValue::parse(text);
        ASSERT_EQ(parsed.has_value(), wellFormed);
        if (!wellFormed) continue;
        EXPECT_EQ(*parsed->asString(), raw);
        // The escaped spellings in the table are the ones the encoder chooses, so writing gives
        // back exactly the text that was read.
        EXPECT_EQ(JSONValue(raw).encodedData(), text);
        // The raw character itself is refused inside a JSON string, except
        // where it is the backslash that starts an escape.
        if (special.raw != "\\" && special.raw != "\"") {
          EXPECT_FALSE(JSONValue::parse(quoted(raw)).has_value());
        }
      }
    }
  }
}

TEST(JSONValueEncode, EveryFiniteDoubleReadsBack) {
  std::mt19937_64 random(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, not random decimal numbers, spread the samples over the whole range of
    // exponents, tiny and huge values included.
    uint64_t bits = random();
    double number = 0;
    std::memcpy(&number, &bits, sizeof number);
    // Infinities and not-a-numbers, whose exponent bits are all set, cannot be encoded, and the
    // optional on the next line would be empty.
    if (!std::isfinite(number)) continue;
    const std::string encoded = *JSONValue(number).encodedData();
    SCOPED_TRACE(encoded);
    const std::optional<JSONValue> back = JSONValue::parse(encoded);
    ASSERT_TRUE(back.has_value());
    // Comparing bytes demands the last bit and the sign of zero, which == would let pass.
    EXPECT_EQ(std::memcmp(back->asNumber(), &number, sizeof number), 0);
  }
}

// Member names that are canonically equivalent name one member: as with a
// name given twice byte for byte, the last member wins, its name spelled as
// it was written there.
TEST(JSONValueParse, CanonicallyEquivalentNamesAreOneMember) {
  const std::string composed = "\xC3\xA9";      // U+00E9
  const std::string decomposed = "e\xCC\x81";   // e + U+0301
  const std::string kelvinSign = "\xE2\x84\xAA";  // U+212A, canonically the letter K
  struct Row {
    std::string text;
    std::string encoded;
  };
  // In the third row three members collapse into one, with the value 3 and the spelling written
  // last. Merging also happens inside nested objects and arrays. The last row keeps three members,
  // since a plain e, a capital and a small accented letter are not equivalent.
  const std::vector<Row> rows = {
      {R"({"\u00e9":1,"e\u0301":2})", "{\"" + decomposed + "\":2}"},
      {R"({"e\u0301":1,"\u00e9":2})", "{\"" + composed + "\":2}"},
      {R"({"\u00e9":1,"e\u0301":2,"\u00e9":3})", "{\"" + composed + "\":3}"},
      {R"({"\u00e9":1,"a":2,"e\u0301":3,"b":4})", "{\"a\":2,\"b\":4,\"" + decomposed + "\":3}"},
      {R"({"K":1,"\u212a":2})", "{\"" + kelvinSign + "\":2}"},
      {R"({"\u212a":1,"K":2})", R"({"K":2})"},
      {R"({"x":{"\u00e9":1,"e\u0301":2},"y":[{"\u00e9":3,"e\u0301":4}]})",
       "{\"x\":{\"" + decomposed + "\":2},\"y\":[{\"" + decomposed + "\":4}]}"},
      // Different letters stay apart: only canonical equivalence joins names.
      {R"({"\u00e9":1,"e":2,"\u00c9":3})", "{\"e\":2,\"\xC3\x89\":3,\"" + composed + "\":1}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::optional<JSONValue> value = JSONValue::parse(row.text);
    ASSERT_TRUE(value.has_value());
    // The encoded bytes are compared because == on two values treats both spellings of a name as
    // equal and would not notice the wrong one.
    EXPECT_EQ(value->encodedData(), row.encoded);
  }
}

TEST(JSONValueEquality, FollowsTheCases) {
  struct Row {
    std::string left, right;
    bool equal;
  };
  // Numbers compare by value, so 1.0 equals 1 and 0 equals -0, but a number never equals a
  // boolean. Member order does not matter and element order does. The last row differs only after
  // a NUL character, so a comparison that stopped at the NUL would wrongly find the two equal.
  const std::vector<Row> rows = {
      {"1.0", "1", true},
      {"0", "-0", true},
      {"1", "true", false},
      {"0", "false", false},
      {"null", "null", true},
      {"null", "{}", false},
      {"[]", "{}", false},
      {R"({"a":1,"b":[2,3]})", R"({"b":[2,3],"a":1})", true},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"("\u00e9")", R"("e\u0301")", true},          // precomposed vs combining mark
      {R"({"\u00e9":1})", R"({"e\u0301":1})", true},  // keys too
      {R"({"\u00e9":1})", R"({"e\u0301":2})", false},
      {R"("\u00e9")", R"("e")", false},
      {R"("A")", R"("a")", false},
      {R"("\u212b")", R"("\u00c5")", true},  // ANGSTROM SIGN is canonically A WITH RING
      {R"(["\u0000a"])", R"(["\u0000b"])", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.left + " vs " + row.right);
    const JSONValue left = *JSONValue::parse(row.left);
    const JSONValue right = *JSONValue::parse(row.right);
    EXPECT_EQ(left == right, row.equal);
    // Run in both directions, because a value with extra members could pass if only the left
    // side's members were looked up.
    EXPECT_EQ(right == left, row.equal);
  }
}

TEST(JSONValueEquality, NotANumberEqualsNothing) {
  const JSONValue nan(std::numeric_limits<double>::quiet_NaN());
  const JSONValue copy = nan;
  EXPECT_FALSE(nan == nan);
  EXPECT_FALSE(nan == copy);
  // The arrays are built separately, so the result comes from comparing their elements.
  EXPECT_FALSE(JSONValue(JSONValue::Array{nan}) == JSONValue(JSONValue::Array{nan}));
}

// A copy shares its storage with the original until one is changed; a
// container holding a not-a-number still equals neither its copy nor itself.
TEST(JSONValueEquality, ContainerWithNotANumberEqualsNotEvenItsCopy) {
  const JSONValue nan(std::numeric_limits<double>::quiet_NaN());
  struct Row {
    std::string name;
    JSONValue value;
    bool equalsItsCopy;
  };
  // The first four rows hold a not-a-number at various depths and expect false. The others check
  // that ordinary values still equal their copies.
  const std::vector<Row> rows = {
      {"array", JSONValue(JSONValue::Array{1, nan}), false},
      {"object", JSONValue(JSONValue::Object{{"x", nan}}), false},
      {"nested", JSONValue(JSONValue::Object{{"list", JSONValue::Array{JSONValue::Object{{"n", nan}}}}}), false},
      {"number", nan, false},
      {"array of finite numbers", JSONValue(JSONValue::Array{1, "a", JSONValue()}), true},
      {"string", JSONValue("e\xCC\x81"), true},
      {"boolean", JSONValue(false), true},
      {"null", JSONValue(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const JSONValue copy = row.value;
    EXPECT_EQ(row.value == copy, row.equalsItsCopy);
    EXPECT_EQ(copy == row.value, row.equalsItsCopy);
    // Both operands are one object here. A shortcut that called identical storage equal would
    // return true for the first four rows.
    EXPECT_EQ(row.value == row.value, row.equalsItsCopy);
  }
}

TEST(JSONValueSemantics, ChangingACopyLeavesTheOriginal) {
  JSONValue original = *JSONValue::parse(R"({"list":[1,2],"name":"x"})");
  JSONValue copy = original;
  (*copy.asObject())["name"] = "y";
  // The change is one level down, so copying only the outer object would not be enough: the inner
  // list must also stop being shared before the element is added.
  copy.asObject()->at("list").asArray()->push_back(3);
  EXPECT_EQ(original.encodedData(), R"({"list":[1,2],"name":"x"})");
  EXPECT_EQ(copy.encodedData(), R"({"list":[1,2,3],"name":"y"})");
  // The accessors answer a wrong kind with null instead of converting or throwing, and member does
  // the same for a missing name or a value that is not an object.
  EXPECT_EQ(original.asArray(), nullptr);
  EXPECT_EQ(JSONValue(3).asObject(), nullptr);
  ASSERT_NE(original.member("name"), nullptr);
  EXPECT_EQ(*original.member("name")->asString(), "x");
  EXPECT_EQ(original.member("absent"), nullptr);
  EXPECT_EQ(JSONValue("text").member("name"), nullptr);
}

TEST(CanonicalForm, ComposesAndKeepsNul) {
  EXPECT_EQ(canonicalForm("e\xCC\x81"), "\xC3\xA9");
  // The s suffix keeps all three characters; a plain literal would end at the NUL.
  EXPECT_EQ(canonicalForm("a\0b"s), "a\0b"s);
  EXPECT_TRUE(canonicallyEqual("\xC3\xA9", "e\xCC\x81"));
  EXPECT_FALSE(canonicallyEqual("\xC3\xA9", "e"));
}

// Signed 64-bit integers have at most 19 digits, so a run that long may be out of range. The test
// is deliberately rough: it also counts digits in strings and fractions, and its answer matters
// only together with a number error from simdjson.
bool hasIntegerBeyond64Bits(const std::string& text) {
  size_t run = 0;
  for (char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 19) return true;
  }
  return false;
}

// The reader must accept and refuse what simdjson's strict DOM parser does,
// except where this reader deliberately reads more: integers beyond 64 bits.
TEST(JSONValueParse, AgreesWithSimdjsonOnAcceptance) {
  const std::vector<std::string> seeds = {
      R"({"t":"start","tools":[{"name":"x","description":"y","schema":{"type":"object"}}],"n":-1.5e3})",
      R"([true,false,null,"a\"b\\c\u00e9\ud83d\ude00",0,-0.25,1E+2,{"k":[]}])",
      R"("plain \/ text \n")",
      R"({"a":{"b":{"c":[1,[2,[3]]]}}})",
  };
  // Mixes structural characters, the letters of the literals, parts of numbers and escapes, a
  // control character and single bytes of multi-byte characters, so that one edit often lands on
  // the border between valid and invalid.
  const std::string alphabet = "{}[]\",:\\/ 0123456789-+.eEtrufalsn\x01\x7f\xC3\xA9\xED\xA0\x80ud8cDF";
  simdjson::dom::parser reference;
  std::mt19937 random(2024);
  int compared = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    // One to three edits keep the text close to valid JSON; with more, nearly all texts would be
    // refused for obvious reasons.
    const int edits = 1 + static_cast<int>(random() % 3);
    // Deletions can empty a short text, and the remainder taken below needs a size above zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: text.erase(at, 1);
      }
    }
    // simdjson reads in blocks beyond the end of its input, so the text is copied into a string
    // with the padding it needs.
    const simdjson::error_code referenceError = reference.parse(simdjson::padded_string(text)).error();
    // A long integer that simdjson refuses but this reader accepts is no disagreement, so such
    // texts are left out.
    if (referenceError == simdjson::NUMBER_ERROR && hasIntegerBeyond64Bits(text)) continue;
    SCOPED_TRACE("text: " + text);
    EXPECT_EQ(JSONValue::parse(text).has_value(), referenceError == simdjson::SUCCESS);
    ++compared;
  }
  // Makes sure the skipped texts stay a minority; otherwise the test could pass after comparing
  // next to nothing.
  EXPECT_GT(compared, 20000);
}

}  // namespace
}  // namespace bridge
