// Fuzz target for JSONValue's reader and writer: reading, writing and reading
// again gives the same value and the same bytes, and the reader accepts what
// simdjson's DOM parser accepts, value for value, apart from the listed
// differences of the two parsers' rules.
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "quor_ai_helper/json_value.h"

namespace {

using bridge::JSONValue;

// Any broken property aborts, so libFuzzer keeps the input.
void require(bool holds) {
  if (!holds) std::abort();
}

// Equality with strings and keys compared byte for byte (operator== allows
// canonically equivalent spellings, which would hide a decoding fault), and
// numbers by IEEE 754 (so -0 equals 0).
bool strictlyEqual(const JSONValue& a, const JSONValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::null: return true;
    case JSONValue::Kind::boolean: return *a.asBool() == *b.asBool();
    case JSONValue::Kind::number: return *a.asNumber() == *b.asNumber();
    case JSONValue::Kind::string: return *a.asString() == *b.asString();
    case JSONValue::Kind::array: {
      const JSONValue::Array& x = *a.asArray();
      const JSONValue::Array& y = *b.asArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!strictlyEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case JSONValue::Kind::object: {
      const JSONValue::Object& x = *a.asObject();
      const JSONValue::Object& y = *b.asObject();
      if (x.size() != y.size()) return false;
      for (auto left = x.begin(), right = y.begin(); left != x.end(); ++left, ++right) {
        if (left->first != right->first || !strictlyEqual(left->second, right->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// The deepest nesting of brackets outside strings, read from the bytes alone
// so that it does not depend on either parser.
size_t bracketDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether some number token outside strings is an integer literal (no
// fraction, no exponent) that neither int64_t nor uint64_t holds: simdjson's
// DOM refuses those, while JSONValue reads them as the nearest double.
bool hasIntegerBeyond64Bits(std::string_view text) {
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && !isDigit(c)) continue;
    size_t end = i + (c == '-' ? 1 : 0);
    const size_t digitsStart = end;
    while (end < text.size() && isDigit(text[end])) ++end;
    const bool integer = end == text.size() || (text[end] != '.' && text[end] != 'e' && text[end] != 'E');
    if (integer && end > digitsStart) {
      const std::string token(text.substr(i, end - i));
      errno = 0;
      if (c == '-') {
        (void)std::strtoll(token.c_str(), nullptr, 10);
      } else {
        (void)std::strtoull(token.c_str(), nullptr, 10);
      }
      if (errno == ERANGE) return true;
    }
    while (end < text.size() && (isDigit(text[end]) || text[end] == '.' || text[end] == 'e' || text[end] == 'E' ||
                                 text[end] == '+' || text[end] == '-')) {
      ++end;
    }
    i = end - 1;
  }
  return false;
}

// simdjson's DOM element as a JSONValue, a repeated name keeping its last
// member as JSONValue's reader does: a name given again, byte for byte or in a
// canonically equivalent spelling, replaces the earlier member, name and value.
// Nothing when simdjson gives a number that is not finite (it has no such
// value in JSON).
std::optional<JSONValue> fromSimdjson(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::NULL_VALUE: return JSONValue();
    case element_type::BOOL: return JSONValue(bool(element.get_bool()));
    case element_type::INT64: return JSONValue(static_cast<double>(int64_t(element.get_int64())));
    case element_type::UINT64: return JSONValue(static_cast<double>(uint64_t(element.get_uint64())));
    case element_type::DOUBLE: return JSONValue(double(element.get_double()));
    case element_type::STRING: return JSONValue(std::string_view(element.get_string()));
    case element_type::ARRAY: {
      JSONValue::Array elements;
      for (simdjson::dom::element child : element.get_array()) {
        std::optional<JSONValue> value = fromSimdjson(child);
        if (!value) return std::nullopt;
        elements.push_back(std::move(*value));
      }
      return JSONValue(std::move(elements));
    }
    case element_type::OBJECT: {
      JSONValue::Object members;
      for (simdjson::dom::key_value_pair member : element.get_object()) {
        std::optional<JSONValue> value = fromSimdjson(member.value);
        if (!value) return std::nullopt;
        std::string name(member.key);
        std::erase_if(members, [&name](const auto& earlier) {
          return earlier.first != name && bridge::canonicallyEqual(earlier.first, name);
        });
        members.insert_or_assign(std::move(name), std::move(*value));
      }
      return JSONValue(std::move(members));
    }
  }
  return std::nullopt;
}

// The two readers' rules differ on purpose in these cases, so there the
// verdicts may differ:
// - nesting deeper than JSONValue::maximumDepth: JSONValue refuses, simdjson
//   accepts up to its own limit (1024);
// - integer literals beyond 64 bits: simdjson refuses, JSONValue reads the
//   nearest double (magnitudes beyond a double are refused by both);
// - -0 as an integer literal: simdjson reads integer 0 and loses the sign; the
//   values are compared by IEEE 754 so this never counts as a difference.
void checkAgainstSimdjson(std::string_view text, const std::optional<JSONValue>& ours) {
  static simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  simdjson::dom::element root;
  const simdjson::error_code error = parser.parse(padded).get(root);

  if (bracketDepth(text) > JSONValue::maximumDepth) {
    require(!ours);  // never deeper than the limit, whatever simdjson says
    return;
  }
  if (error == simdjson::NUMBER_ERROR && hasIntegerBeyond64Bits(text)) {
    return;
  }
  require(ours.has_value() == (error == simdjson::SUCCESS));
  if (!ours) return;
  std::optional<JSONValue> theirs = fromSimdjson(root);
  require(theirs.has_value());
  require(strictlyEqual(*ours, *theirs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<JSONValue> parsed = JSONValue::parse(text);
  checkAgainstSimdjson(text, parsed);
  if (!parsed) return 0;

  // Every value the reader gives is finite, so it always has an encoding, and
  // that encoding reads back as the same value and encodes to the same bytes.
  const std::optional<std::string> first = parsed->encodedData();
  require(first.has_value());
  const std::optional<JSONValue> reread = JSONValue::parse(*first);
  require(reread.has_value());
  require(strictlyEqual(*parsed, *reread));
  require(*parsed == *reread);
  const std::optional<std::string> second = reread->encodedData();
  require(second.has_value() && *second == *first);
  return 0;
}
