// The GBNF rules of JSON values, whatever schema asks for them: the fixed
// rules (strings, separators, true/false/null), literals, integer and number
// ranges, whole multiples, arrays of a length and any value to a depth, with
// the kinds and canonical texts of JSON values that the writer compares.
// Used by the schema writer and the tree grammar. Thread-safety: free
// functions are pure; a JsonValueRules belongs to the writer of one grammar.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/language_model/llama/gbnf_rules.h"

namespace platform::lm::llama {

// The kinds of JSON values, as bits. Numbers are two kinds here: "integer"
// admits only the integral ones.
enum TypeBit : unsigned {
  nullBit = 1,
  booleanBit = 2,
  integerBit = 4,   // integral numbers (2, 2.0)
  fractionBit = 8,  // numbers with a fractional part
  stringBit = 16,
  arrayBit = 32,
  objectBit = 64,
  numberBits = integerBit | fractionBit,
  everyType = 127,
};

bool isIntegral(const nlohmann::json& number);
unsigned typeBitOf(const nlohmann::json& value);

// The compact text of `value`, as a grammar writes it. Refuses names and
// values that are not valid UTF-8.
std::string compactJSON(const nlohmann::json& value);
// Equal JSON values give equal texts (1 and 1.0 alike), for comparing literals.
std::string canonicalLiteral(const nlohmann::json& value);

// A bound on a number, already an integer: non-integral bounds are moved
// inward to the next integer, so the grammar only ever admits less.
struct IntegerBound {
  int64_t value;
  bool open;
};
// The tightest of a schema's inclusive and exclusive bounds; nothing when
// neither bounds anything the grammar could write. Refuses a bound that no
// number the grammar writes can meet.
std::optional<IntegerBound> lowerBound(std::optional<double> inclusive, std::optional<double> exclusive);
std::optional<IntegerBound> upperBound(std::optional<double> inclusive, std::optional<double> exclusive);

// GBNF expressions joined in sequence (empty parts left out) and as alternatives.
std::string joinSequence(std::initializer_list<std::string> parts);
std::string joinAlternatives(const std::vector<std::string>& alternatives);

// Writes the rules into one grammar's table and returns rule names or
// expressions to build on; the fixed rules are defined when first used.
class JsonValueRules {
 public:
  explicit JsonValueRules(GbnfRules& rules) : rules_(rules) {}

  // The name of a rule with this body (see GbnfRules::rule).
  std::string rule(const std::string& body) { return rules_.rule(body); }
  // The grammar's rule table itself, for rules of text inside strings (formats).
  GbnfRules& table() { return rules_; }

  std::string string();  // any string up to maximumStringCharacters
  std::string comma();
  std::string colon();
  std::string boolean();
  std::string null();

  // Strings of `shortest` to `longest` characters, at most
  // maximumStringCharacters. Refuses a `shortest` above that.
  // REQUIRES: !longest || *longest >= shortest.
  std::string strings(uint64_t shortest, std::optional<uint64_t> longest);
  // Exactly `values` (none: an empty text, which the caller treats as no rule).
  std::string literals(const std::vector<nlohmann::json>& values);
  // Integers, or numbers, within the bounds; nothing when none lies there.
  // Unbounded sides end at maximumIntegerDigits digits.
  std::optional<std::string> integers(std::optional<IntegerBound> lower, std::optional<IntegerBound> upper);
  std::optional<std::string> numbers(std::optional<IntegerBound> lower, std::optional<IntegerBound> upper);
  // The multiples of `divisor` within the bounds, listed one by one; nothing
  // when none lies there. Refuses a divisor that is not a whole number and
  // more than maximumListedMultiples values.
  std::optional<std::string> multiples(double divisor, std::optional<IntegerBound> lower,
                                       std::optional<IntegerBound> upper);
  // Arrays of `minimum` to `maximum` elements of `item`.
  // REQUIRES: 0 <= minimum <= maximum; `item` is a rule unless maximum is 0.
  std::string array(const std::string& item, int64_t minimum, int64_t maximum);
  // Any JSON value, arrays and objects nested `levels` + 1 deep at the most.
  std::string anyValue(size_t levels);

 private:
  std::string character();  // one character inside a string, escapes counting one
  std::string fraction();
  std::string zeroFraction();
  std::string nonzeroFraction();
  std::vector<std::string> magnitudes(IntegerBound low, IntegerBound high);
  std::string decimalRange(uint64_t low, uint64_t high);

  GbnfRules& rules_;
};

}  // namespace platform::lm::llama
