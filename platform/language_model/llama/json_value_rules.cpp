/*
 * Turns bounds, lengths and literal values from a schema into GBNF text, registering shared pieces
 * in one rule table and returning names or expressions for the caller to build on. Schema bounds
 * pass first through lowerBound and upperBound, which make them integers with an open flag; the
 * range writers then split them by sign and integer part. What the grammar cannot hold goes to
 * refuseSchema. When the table does not keep rules, the costly texts shrink to placeholders, while
 * the same refusals and empty-range results still come out.
 */
#include "platform/language_model/llama/json_value_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "platform/language_model/llama/schema_bounds.h"

namespace platform::lm::llama {
namespace {

using json = nlohmann::json;

// Bounds beyond this are no bound at all on their far side and unreachable on
// the near side; it keeps every sum below within 64 bits.
constexpr double largestBound = 1e18;

// The largest number of maximumIntegerDigits digits, ten to that power less one: three digits
// would give 999. It stands in for a side that has no bound.
uint64_t largestUnboundedMagnitude() {
  uint64_t value = 1;
  for (size_t i = 0; i < maximumIntegerDigits; ++i) value *= 10;
  return value - 1;
}

// Seventeen significant digits tell any two different doubles apart, and %g drops trailing zeros,
// so 1 and 1.0 both become "1".
std::string canonicalNumber(double number) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", number);
  return buffer;
}

}  // namespace

bool isIntegral(const json& number) {
  if (number.is_number_integer() || number.is_number_unsigned()) return true;
  const double value = number.get<double>();
  // Infinity equals its own truncation, so the finiteness test is what keeps it from counting as
  // integral.
  return std::isfinite(value) && std::trunc(value) == value;
}

unsigned typeBitOf(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return nullBit;
    case json::value_t::boolean: return booleanBit;
    case json::value_t::string: return stringBit;
    case json::value_t::array: return arrayBit;
    case json::value_t::object: return objectBit;
    // Numbers end here, however they are stored: 2 and 2.0 give integerBit, 2.5 gives fractionBit.
    default: return isIntegral(value) ? integerBit : fractionBit;
  }
}

std::string compactJSON(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    refuseSchema("a name or value is not valid UTF-8");
  }
}

std::string canonicalLiteral(const json& value) {
  // A string keeps its quotes here, so the string "1" and the number 1 stay different.
  return value.is_number() ? canonicalNumber(value.get<double>()) : compactJSON(value);
}

std::optional<IntegerBound> lowerBound(std::optional<double> inclusive, std::optional<double> exclusive) {
  std::optional<IntegerBound> bound;
  auto tighten = [&](double value, bool open) {
    if (value < -largestBound) return;
    if (value > largestBound) refuseSchema("a lower bound beyond what the grammar can write");
    // A bound moved inward is met by the integer it lands on, so it stays open only if it was
    // integral already: exclusive 2.5 becomes 3 closed, exclusive 3 becomes 3 open.
    IntegerBound candidate{static_cast<int64_t>(std::ceil(value)), open && std::ceil(value) == value};
    // At equal values the open bound is the tighter: inclusive 3 with exclusive 3 leaves 3 open.
    if (!bound || candidate.value > bound->value || (candidate.value == bound->value && candidate.open)) {
      bound = candidate;
    }
  };
  if (inclusive) tighten(*inclusive, false);
  if (exclusive) tighten(*exclusive, true);
  return bound;
}

// The mirror of lowerBound: rounding goes down and the smaller value wins, so inclusive 7.9 with
// exclusive 7 gives 7 open.
std::optional<IntegerBound> upperBound(std::optional<double> inclusive, std::optional<double> exclusive) {
  std::optional<IntegerBound> bound;
  auto tighten = [&](double value, bool open) {
    if (value > largestBound) return;
    if (value < -largestBound) refuseSchema("an upper bound beyond what the grammar can write");
    IntegerBound candidate{static_cast<int64_t>(std::floor(value)), open && std::floor(value) == value};
    if (!bound || candidate.value < bound->value || (candidate.value == bound->value && candidate.open)) {
      bound = candidate;
    }
  };
  if (inclusive) tighten(*inclusive, false);
  if (exclusive) tighten(*exclusive, true);
  return bound;
}

std::string joinSequence(std::initializer_list<std::string> parts) {
  std::string sequence;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!sequence.empty()) sequence += ' ';
    sequence += part;
  }
  return sequence;
}

// Adds no parentheses. Since "|" binds more loosely than sequence in GBNF, a caller that puts
// anything beside the result must wrap it or make it a rule.
std::string joinAlternatives(const std::vector<std::string>& alternatives) {
  std::string joined;
  for (size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += alternatives[i];
  }
  return joined;
}

std::string JsonValueRules::character() {
  rules_.named("hex", "[0-9a-fA-F]");
  // No lone surrogate escapes: they would not decode to text.
  rules_.named("escape", R"(["\\/bfnrt] | "u" ([0-9a-cA-Ce-fE-F] hex hex hex | [dD] [0-7] hex hex))");
  return rules_.named("char", R"([^"\\\x7F\x00-\x1F] | "\\" escape)");
}

std::string JsonValueRules::string() {
  // Called only to define "char", which the body below names in its text.
  character();
  return rules_.named("string", concat({"\"\\\"\" char{0,", std::to_string(maximumStringCharacters), "} \"\\\"\""}));
}

// One optional space is all the whitespace a separator admits, so an answer cannot run on in
// blanks between elements.
std::string JsonValueRules::comma() { return rules_.named("comma", "\",\" \" \"?"); }
std::string JsonValueRules::colon() { return rules_.named("colon", "\":\" \" \"?"); }
std::string JsonValueRules::boolean() { return rules_.named("boolean", "\"true\" | \"false\""); }
std::string JsonValueRules::null() { return rules_.named("null", "\"null\""); }

std::string JsonValueRules::fraction() {
  return rules_.named("fraction", concat({"\".\" [0-9]{1,", std::to_string(maximumFractionDigits), "}"}));
}

// For a number that must equal its integer part: a closed bound of 5 may also be written 5.0.
std::string JsonValueRules::zeroFraction() {
  return rules_.named("zero-fraction", concat({"\".\" \"0\"{1,", std::to_string(maximumFractionDigits), "}"}));
}

// At least one digit is not zero, so the number lies strictly above its integer part: after 5,
// ".3" fits and ".0" does not.
std::string JsonValueRules::nonzeroFraction() {
  const std::string half = std::to_string(maximumFractionDigits / 2);
  return rules_.named("nonzero-fraction", concat({"\".\" \"0\"{0,", half, "} [1-9] [0-9]{0,", half, "}"}));
}

std::string JsonValueRules::strings(uint64_t shortest, std::optional<uint64_t> longest) {
  if (shortest > maximumStringCharacters) {
    refuseSchema(concat({"\"minLength\" above ", std::to_string(maximumStringCharacters)}));
  }
  const uint64_t most = std::min<uint64_t>(longest.value_or(maximumStringCharacters), maximumStringCharacters);
  // The unrestricted case shares the one "string" rule instead of writing its repetition again.
  if (shortest == 0 && most == maximumStringCharacters) return string();
  if (most == 0) return "\"\\\"\\\"\"";
  return concat({"\"\\\"\" ", character(), "{", std::to_string(shortest), ",", std::to_string(most), "} \"\\\"\""});
}

std::string JsonValueRules::literals(const std::vector<json>& values) {
  std::set<std::string> written;
  std::vector<std::string> alternatives;
  for (const json& value : values) {
    // The first spelling of equal numbers wins: 1.0 followed by 1 writes only "1.0".
    if (!written.insert(canonicalLiteral(value)).second) continue;
    const std::string text = compactJSON(value);  // refuses text that is not UTF-8
    // The empty placeholder still counts as an alternative, so a table that keeps nothing does not
    // mistake these values for an empty list.
    alternatives.push_back(rules_.keeps() ? gbnfLiteral(text) : std::string());
  }
  if (alternatives.empty()) return std::string();
  return rules_.rule(joinAlternatives(alternatives));
}

std::optional<std::string> JsonValueRules::integers(std::optional<IntegerBound> lower,
                                                    std::optional<IntegerBound> upper) {
  const auto cap = static_cast<int64_t>(largestUnboundedMagnitude());
  int64_t low = lower ? lower->value + (lower->open ? 1 : 0) : 0;
  int64_t high = upper ? upper->value - (upper->open ? 1 : 0) : 0;
  if (!lower) low = std::min(-cap, upper ? high : -cap);
  // A lower bound past the cap would leave an empty range; taking the larger of the two leaves
  // that one value instead.
  if (!upper) high = std::max(cap, low);
  if (low > high) return std::nullopt;
  std::vector<std::string> alternatives;
  if (high >= 0) alternatives.push_back(decimalRange(static_cast<uint64_t>(std::max<int64_t>(low, 0)), high));
  if (low < 0) {
    // Below zero the magnitudes run the other way: -9 to -3 is "-" before 3 to 9. Starting at 1 at
    // the least keeps "-0" out, so -5 to 7 gives 0 to 7 and "-" before 1 to 5.
    const int64_t nearest = std::max<int64_t>(1, -high);
    alternatives.push_back(
        concat({"\"-\" ", decimalRange(static_cast<uint64_t>(nearest), static_cast<uint64_t>(-low))}));
  }
  return concat({"(", joinAlternatives(alternatives), ")"});
}

// Unsigned numbers whose value lies between `low` and `high` (open or not),
// written as an integer part and an optional fraction.
std::vector<std::string> JsonValueRules::magnitudes(IntegerBound low, IntegerBound high) {
  // Both values must be zero or more, with low not above high. The alternatives differ in integer
  // part, so no number is written by two of them.
  std::vector<std::string> alternatives;
  const auto low64 = static_cast<uint64_t>(low.value);
  const auto high64 = static_cast<uint64_t>(high.value);
  if (low.value == high.value) {
    if (!low.open && !high.open) alternatives.push_back(decimalRange(low64, low64) + " " + zeroFraction() + "?");
    return alternatives;
  }
  if (low.open) {
    alternatives.push_back(decimalRange(low64, low64) + " " + nonzeroFraction());
    // Above 2 up to 5 gives 2 with a nonzero fraction, 3 to 4 with any fraction, then 5 itself.
    // Between neighbours such as 2 and 3 no whole integer part is left, and this middle range is
    // skipped.
    if (low64 + 1 <= high64 - 1) alternatives.push_back(decimalRange(low64 + 1, high64 - 1) + " " + fraction() + "?");
  } else {
    alternatives.push_back(decimalRange(low64, high64 - 1) + " " + fraction() + "?");
  }
  if (!high.open) alternatives.push_back(decimalRange(high64, high64) + " " + zeroFraction() + "?");
  return alternatives;
}

std::optional<std::string> JsonValueRules::numbers(std::optional<IntegerBound> lower,
                                                   std::optional<IntegerBound> upper) {
  const auto cap = static_cast<int64_t>(largestUnboundedMagnitude());
  IntegerBound low = lower.value_or(IntegerBound{std::min(-cap, upper ? upper->value : -cap), false});
  IntegerBound high = upper.value_or(IntegerBound{std::max(cap, low.value), false});
  // Unlike in integers(), open ends are not stepped inward, since fractions lie between them; only
  // equal ends with one of them open are empty.
  if (low.value > high.value || (low.value == high.value && (low.open || high.open))) return std::nullopt;
  std::vector<std::string> alternatives;
  if (high.value > 0 || (high.value == 0 && !high.open)) {
    for (std::string& a : magnitudes(low.value >= 0 ? low : IntegerBound{0, false}, high)) {
      alternatives.push_back(std::move(a));
    }
  }
  if (low.value < 0) {
    // Negating swaps the ends and each keeps its own openness: from -5 up to but not including -2
    // becomes magnitudes above 2 up to 5. When the range reaches zero, the open 0 keeps "-0" and
    // "-0.0" out.
    const IntegerBound nearest = high.value < 0 ? IntegerBound{-high.value, high.open} : IntegerBound{0, true};
    // One "-" before all negative magnitudes: the matcher keeps one stack
    // for it, not one per magnitude.
    const std::vector<std::string> negative = magnitudes(nearest, IntegerBound{-low.value, low.open});
    if (negative.size() == 1) alternatives.push_back(concat({"\"-\" ", negative[0]}));
    if (negative.size() > 1) alternatives.push_back(concat({"\"-\" (", joinAlternatives(negative), ")"}));
  }
  if (alternatives.empty()) return std::nullopt;
  return concat({"(", joinAlternatives(alternatives), ")"});
}

std::optional<std::string> JsonValueRules::multiples(double divisor, std::optional<IntegerBound> lower,
                                                     std::optional<IntegerBound> upper) {
  // REQUIRES: divisor > 0, as it is divided by below. Whole numbers up to 1e15 are exact in a
  // double, so the cast loses nothing.
  if (std::trunc(divisor) != divisor || divisor > 1e15) refuseSchema("a \"multipleOf\" that is not a whole number");
  const auto step = static_cast<int64_t>(divisor);
  const auto cap = static_cast<int64_t>(largestUnboundedMagnitude());
  const int64_t low = lower ? lower->value + (lower->open ? 1 : 0) : -cap;
  const int64_t high = upper ? upper->value - (upper->open ? 1 : 0) : cap;
  if (low > high) return std::nullopt;
  // C++ division truncates toward zero; this steps down by one when signs differ and a remainder
  // is left, so -7 by 3 gives -3, not -2.
  auto floorDivide = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  // Negating twice turns the floor into a ceiling. For -7 to 8 by 3, first is -2 and last is 2,
  // which lists -6, -3, 0, 3 and 6.
  const int64_t first = -floorDivide(-low, step);
  const int64_t last = floorDivide(high, step);
  if (first > last) return std::nullopt;
  // The difference is one less than the count, hence ">=".
  if (last - first >= static_cast<int64_t>(maximumListedMultiples)) {
    refuseSchema(concat({"a \"multipleOf\" over more than ", std::to_string(maximumListedMultiples), " values"}));
  }
  // Placed after every refusal and empty result, so a table that keeps nothing reaches the same
  // verdict without listing the values.
  if (!rules_.keeps()) return std::string("m");
  std::vector<std::string> values;
  for (int64_t k = first; k <= last; ++k) values.push_back(std::to_string(k * step));
  return gbnfLiteralsFactored(values);
}

std::string JsonValueRules::decimalRange(uint64_t low, uint64_t high) {
  return rules_.keeps() ? gbnfDecimalRange(low, high) : std::string("d");
}

std::string JsonValueRules::array(const std::string& item, int64_t minimum, int64_t maximum) {
  if (maximum == 0) return "\"[\" \"]\"";
  const std::string next = rules_.rule(comma() + " " + item);
  std::string elements = item;
  if (maximum > 1) {
    // The first element stands outside the repetition, so both limits drop by one: 2 to 5 elements
    // are the item and then 1 to 4 of "comma item".
    elements += concat({" ", next, "{", std::to_string(std::max<int64_t>(minimum - 1, 0)), ",",
                        std::to_string(maximum - 1), "}"});
  }
  // The elements become one rule so that "?" covers them all, not just the last part.
  if (minimum == 0) return concat({"\"[\" ", rules_.rule(elements), "? \"]\""});
  return concat({"\"[\" ", elements, " \"]\""});
}

std::string JsonValueRules::anyValue(size_t levels) {
  const std::string number = rules_.named("any-number", numbers(std::nullopt, std::nullopt).value());
  const std::string scalar = rules_.named("any-scalar", joinAlternatives({null(), boolean(), number, string()}));
  // The innermost level admits only empty arrays and objects. Each later level refers to the one
  // before and never to itself, which bounds the nesting: with 2 levels, [[[]]] is the deepest
  // array.
  std::string value = rules_.named("any-value-0", concat({scalar, R"( | "[" "]" | "{" "}")"}));
  const std::string most = std::to_string(maximumArrayElements - 1);
  for (size_t level = 1; level <= levels; ++level) {
    const std::string inner = value;
    const std::string member =
        rules_.named(concat({"any-member-", std::to_string(level)}), joinSequence({string(), colon(), inner}));
    // The level is part of the name because each level has its own body; calls with different
    // depths share the levels they have in common.
    value = rules_.named(concat({"any-value-", std::to_string(level)}),
                         concat({scalar, " | \"[\" (", inner, " (", comma(), " ", inner, "){0,", most,
                                 "})? \"]\" | \"{\" (", member, " (", comma(), " ", member, "){0,", most, "})? \"}\""}));
  }
  return value;
}

}  // namespace platform::lm::llama
