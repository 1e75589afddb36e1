#include "quor_ai_helper/json_value.h"

#include <simdjson.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace bridge {

// ---- Construction and access -----------------------------------------------

JSONValue::JSONValue() = default;
JSONValue::JSONValue(std::nullptr_t) {}
JSONValue::JSONValue(bool value) : storage_(std::make_shared<Storage>(value)) {}
JSONValue::JSONValue(double value) : storage_(std::make_shared<Storage>(value)) {}
JSONValue::JSONValue(std::string value)
    : storage_(std::make_shared<Storage>(std::in_place_type<std::string>, std::move(value))) {}
JSONValue::JSONValue(Array value)
    : storage_(std::make_shared<Storage>(std::in_place_type<Array>, std::move(value))) {}
JSONValue::JSONValue(Object value)
    : storage_(std::make_shared<Storage>(std::in_place_type<Object>, std::move(value))) {}

JSONValue::Kind JSONValue::kind() const {
  if (!storage_) return Kind::null;
  switch (storage_->index()) {
    case 0: return Kind::boolean;
    case 1: return Kind::number;
    case 2: return Kind::string;
    case 3: return Kind::array;
    default: return Kind::object;
  }
}

const bool* JSONValue::asBool() const { return storage_ ? std::get_if<bool>(storage_.get()) : nullptr; }
const double* JSONValue::asNumber() const { return storage_ ? std::get_if<double>(storage_.get()) : nullptr; }
const std::string* JSONValue::asString() const {
  return storage_ ? std::get_if<std::string>(storage_.get()) : nullptr;
}
const JSONValue::Array* JSONValue::asArray() const { return storage_ ? std::get_if<Array>(storage_.get()) : nullptr; }
const JSONValue::Object* JSONValue::asObject() const {
  return storage_ ? std::get_if<Object>(storage_.get()) : nullptr;
}

void JSONValue::detach() {
  if (storage_ && storage_.use_count() > 1) storage_ = std::make_shared<Storage>(*storage_);
}

std::string* JSONValue::asString() {
  if (!std::as_const(*this).asString()) return nullptr;
  detach();
  return std::get_if<std::string>(storage_.get());
}

JSONValue::Array* JSONValue::asArray() {
  if (!std::as_const(*this).asArray()) return nullptr;
  detach();
  return std::get_if<Array>(storage_.get());
}

JSONValue::Object* JSONValue::asObject() {
  if (!std::as_const(*this).asObject()) return nullptr;
  detach();
  return std::get_if<Object>(storage_.get());
}

const JSONValue* JSONValue::member(std::string_view key) const {
  const Object* object = asObject();
  if (!object) return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &found->second;
}

// ---- Encoding ----------------------------------------------------------------

namespace {

// The first byte in [at, end) that a JSON string cannot carry as it is: a
// quote, a backslash or a control character; `end` when there is none. Long
// texts (a prompt may be tens of megabytes) are mostly plain bytes, so eight
// are tested at a time with word arithmetic before the byte that stopped the
// scan is found one by one.
const char* findSpecialByte(const char* at, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  while (end - at >= 8) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    const uint64_t quotes = word ^ (kOnes * '"');
    const uint64_t backslashes = word ^ (kOnes * '\\');
    // A byte is flagged when it is zero (after the xor) or below 0x20; a
    // borrow may flag more bytes after a true one, never a word without one.
    const uint64_t flagged = ((quotes - kOnes) & ~quotes) | ((backslashes - kOnes) & ~backslashes) |
                             ((word - kOnes * 0x20) & ~word);
    if (flagged & kHighBits) break;
    at += 8;
  }
  for (; at != end; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte == '"' || byte == '\\' || byte < 0x20) return at;
  }
  return end;
}

constexpr double kTwoToThe53 = 9007199254740992.0;

void appendNumber(std::string& out, double number) {
  char buffer[32];
  std::to_chars_result written{};
  if (number == 0 && std::signbit(number)) {
    out += "-0";
    return;
  }
  if (std::trunc(number) == number && std::fabs(number) < kTwoToThe53) {
    written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(number));
  } else {
    written = std::to_chars(buffer, buffer + sizeof buffer, number);  // shortest round trip
  }
  out.append(buffer, written.ptr);
}

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the text at once, so a long one is not copied again and again as
  // the buffer doubles (growth stays geometric for many short ones).
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  size_t plainStart = 0;
  for (const char* at = findSpecialByte(begin, end); at != end; at = findSpecialByte(at + 1, end)) {
    const size_t i = static_cast<size_t>(at - begin);
    const auto byte = static_cast<unsigned char>(*at);
    out.append(text, plainStart, i - plainStart);
    plainStart = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
  }
  out.append(text, plainStart, std::string_view::npos);
  out += '"';
}

bool encodeValue(const JSONValue& value, std::string& out) {
  switch (value.kind()) {
    case JSONValue::Kind::null: out += "null"; return true;
    case JSONValue::Kind::boolean: out += *value.asBool() ? "true" : "false"; return true;
    case JSONValue::Kind::number:
      if (!std::isfinite(*value.asNumber())) return false;
      appendNumber(out, *value.asNumber());
      return true;
    case JSONValue::Kind::string: appendString(out, *value.asString()); return true;
    case JSONValue::Kind::array: {
      out += '[';
      bool first = true;
      for (const JSONValue& element : *value.asArray()) {
        if (!first) out += ',';
        first = false;
        if (!encodeValue(element, out)) return false;
      }
      out += ']';
      return true;
    }
    case JSONValue::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : *value.asObject()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        if (!encodeValue(member, out)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

bool JSONValue::encodeTo(std::string& out) const {
  const size_t originalSize = out.size();
  if (encodeValue(*this, out)) return true;
  out.resize(originalSize);
  return false;
}

std::optional<std::string> JSONValue::encodedData() const {
  std::string out;
  if (!encodeTo(out)) return std::nullopt;
  return out;
}

// ---- Parsing -------------------------------------------------------------------

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The members of one object as they are read. Names are one name when they
// are canonically equivalent, as when they are byte-equal: the later member
// replaces the earlier one, name and value, so the name keeps the spelling it
// had where it was written last. Names compare by their canonical forms only
// once a name that is not ASCII has come (ASCII text is its own canonical
// form), so nearly every object costs no normalisation.
class ObjectMembers {
 public:
  void add(std::string name, JSONValue value) {
    if (!indexed_ && isAscii(name)) {
      members_.insert_or_assign(std::move(name), std::move(value));
      return;
    }
    if (!indexed_) {
      for (const auto& member : members_) spellings_.emplace(canonicalForm(member.first), member.first);
      indexed_ = true;
    }
    std::string canonical = isAscii(name) ? name : canonicalForm(name);
    auto spelling = spellings_.find(canonical);
    if (spelling == spellings_.end()) {
      spellings_.emplace(std::move(canonical), name);
    } else if (spelling->second != name) {
      members_.erase(spelling->second);
      spelling->second = name;
    }
    members_.insert_or_assign(std::move(name), std::move(value));
  }

  JSONValue::Object take() { return std::move(members_); }

 private:
  JSONValue::Object members_;
  bool indexed_ = false;
  // Canonical form of each name to its spelling in members_, once indexed_.
  std::map<std::string, std::string, std::less<>> spellings_;
};

// Recursive descent over text whose UTF-8 is already known to be valid, so
// only the JSON grammar is checked here. Recursion is bounded by maximumDepth.
class Parser {
 public:
  explicit Parser(std::string_view text) : cursor_(text.data()), end_(text.data() + text.size()) {}

  std::optional<JSONValue> parseText() {
    skipWhitespace();
    std::optional<JSONValue> value = parseValue(0);
    if (!value) return std::nullopt;
    skipWhitespace();
    if (cursor_ != end_) return std::nullopt;
    return value;
  }

 private:
  void skipWhitespace() {
    while (cursor_ != end_ && (*cursor_ == ' ' || *cursor_ == '\t' || *cursor_ == '\n' || *cursor_ == '\r')) {
      ++cursor_;
    }
  }

  bool consumeLiteral(std::string_view literal) {
    if (static_cast<size_t>(end_ - cursor_) < literal.size() || std::memcmp(cursor_, literal.data(), literal.size())) {
      return false;
    }
    cursor_ += literal.size();
    return true;
  }

  std::optional<JSONValue> parseValue(size_t depth) {
    if (cursor_ == end_) return std::nullopt;
    switch (*cursor_) {
      case 'n': return consumeLiteral("null") ? std::optional<JSONValue>(JSONValue()) : std::nullopt;
      case 't': return consumeLiteral("true") ? std::optional<JSONValue>(JSONValue(true)) : std::nullopt;
      case 'f': return consumeLiteral("false") ? std::optional<JSONValue>(JSONValue(false)) : std::nullopt;
      case '"': {
        std::string text;
        if (!parseString(text)) return std::nullopt;
        return JSONValue(std::move(text));
      }
      case '[': return depth < JSONValue::maximumDepth ? parseArray(depth + 1) : std::nullopt;
      case '{': return depth < JSONValue::maximumDepth ? parseObject(depth + 1) : std::nullopt;
      default: return parseNumber();
    }
  }

  std::optional<JSONValue> parseArray(size_t depth) {
    ++cursor_;  // '['
    JSONValue::Array elements;
    skipWhitespace();
    if (cursor_ != end_ && *cursor_ == ']') {
      ++cursor_;
      return JSONValue(std::move(elements));
    }
    while (true) {
      skipWhitespace();
      std::optional<JSONValue> element = parseValue(depth);
      if (!element) return std::nullopt;
      elements.push_back(std::move(*element));
      skipWhitespace();
      if (cursor_ == end_) return std::nullopt;
      const char separator = *cursor_++;
      if (separator == ']') return JSONValue(std::move(elements));
      if (separator != ',') return std::nullopt;
    }
  }

  std::optional<JSONValue> parseObject(size_t depth) {
    ++cursor_;  // '{'
    ObjectMembers members;
    skipWhitespace();
    if (cursor_ != end_ && *cursor_ == '}') {
      ++cursor_;
      return JSONValue(members.take());
    }
    while (true) {
      skipWhitespace();
      std::string key;
      if (cursor_ == end_ || *cursor_ != '"' || !parseString(key)) return std::nullopt;
      skipWhitespace();
      if (cursor_ == end_ || *cursor_++ != ':') return std::nullopt;
      skipWhitespace();
      std::optional<JSONValue> value = parseValue(depth);
      if (!value) return std::nullopt;
      members.add(std::move(key), std::move(*value));
      skipWhitespace();
      if (cursor_ == end_) return std::nullopt;
      const char separator = *cursor_++;
      if (separator == '}') return JSONValue(members.take());
      if (separator != ',') return std::nullopt;
    }
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u".
  bool parseHex4(uint32_t& unit) {
    if (end_ - cursor_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexDigit(cursor_[i]);
      if (digit < 0) return false;
      unit = unit << 4 | static_cast<uint32_t>(digit);
    }
    cursor_ += 4;
    return true;
  }

  static void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
      out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
      out += static_cast<char>(0xC0 | codePoint >> 6);
      out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
      out += static_cast<char>(0xE0 | codePoint >> 12);
      out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | codePoint >> 18);
      out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
  }

  // An escape after its backslash; a surrogate escape must be a high one
  // followed at once by an escaped low one.
  bool parseEscape(std::string& out) {
    if (cursor_ == end_) return false;
    const char escaped = *cursor_++;
    switch (escaped) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    uint32_t unit = 0;
    if (!parseHex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = 0;
      if (!consumeLiteral("\\u") || !parseHex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, unit);
    return true;
  }

  bool parseString(std::string& out) {
    ++cursor_;  // opening quote
    while (true) {
      const char* plainStart = cursor_;
      cursor_ = findSpecialByte(cursor_, end_);
      out.append(plainStart, cursor_);
      if (cursor_ == end_) return false;
      const char stop = *cursor_++;
      if (stop == '"') return true;
      if (stop != '\\') return false;  // a raw control character
      if (!parseEscape(out)) return false;
    }
  }

  bool consumeDigits() {
    const char* start = cursor_;
    while (cursor_ != end_ && *cursor_ >= '0' && *cursor_ <= '9') ++cursor_;
    return cursor_ != start;
  }

  // Checks the RFC 8259 number grammar, then reads the token as the nearest
  // double. Magnitudes beyond the largest double are refused.
  std::optional<JSONValue> parseNumber() {
    const char* start = cursor_;
    if (*cursor_ == '-') ++cursor_;
    if (cursor_ == end_) return std::nullopt;
    if (*cursor_ == '0') {
      ++cursor_;
    } else if (!consumeDigits()) {
      return std::nullopt;
    }
    if (cursor_ != end_ && *cursor_ == '.') {
      ++cursor_;
      if (!consumeDigits()) return std::nullopt;
    }
    if (cursor_ != end_ && (*cursor_ == 'e' || *cursor_ == 'E')) {
      ++cursor_;
      if (cursor_ != end_ && (*cursor_ == '+' || *cursor_ == '-')) ++cursor_;
      if (!consumeDigits()) return std::nullopt;
    }
    double number = 0;
    const auto [end, error] = std::from_chars(start, cursor_, number);
    if (end != cursor_) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
      // from_chars reports underflow and overflow alike; strtod tells them apart.
      const std::string token(start, cursor_);
      errno = 0;
      number = std::strtod(token.c_str(), nullptr);
      if (std::isinf(number)) return std::nullopt;
    } else if (error != std::errc()) {
      return std::nullopt;
    }
    return JSONValue(number);
  }

  const char* cursor_;
  const char* end_;
};

}  // namespace

std::optional<JSONValue> JSONValue::parse(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  return Parser(text).parseText();
}

// ---- Equality ------------------------------------------------------------------

std::string canonicalForm(std::string_view text) {
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::string(text);  // not UTF-8: no canonical form to speak of
  std::string result(reinterpret_cast<const char*>(composed), static_cast<size_t>(length));
  std::free(composed);
  return result;
}

namespace {

bool objectsEqual(const JSONValue::Object& a, const JSONValue::Object& b);

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isAscii(a) && isAscii(b)) return false;  // ASCII is its own canonical form
  return canonicalForm(a) == canonicalForm(b);
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  // Shared storage settles a scalar other than a number at once. A number may
  // be not-a-number, which equals nothing, and so may any number inside an
  // array or object: those are compared member by member even when shared.
  const bool scalar = a.kind() != JSONValue::Kind::array && a.kind() != JSONValue::Kind::object;
  if (a.storage_ == b.storage_ && scalar) return a.kind() != JSONValue::Kind::number || *a.asNumber() == *b.asNumber();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JSONValue::Kind::null: return true;
    case JSONValue::Kind::boolean: return *a.asBool() == *b.asBool();
    case JSONValue::Kind::number: return *a.asNumber() == *b.asNumber();
    case JSONValue::Kind::string: return canonicallyEqual(*a.asString(), *b.asString());
    case JSONValue::Kind::array: return *a.asArray() == *b.asArray();
    case JSONValue::Kind::object: return objectsEqual(*a.asObject(), *b.asObject());
  }
  return false;
}

namespace {

bool objectsEqual(const JSONValue::Object& a, const JSONValue::Object& b) {
  if (a.size() != b.size()) return false;
  // Keys that are byte-equal pair up in map order; only when some differ do
  // the keys need their canonical forms.
  bool sameKeys = true;
  for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
    if (left->first != right->first) {
      sameKeys = false;
      break;
    }
    if (!(left->second == right->second)) return false;
  }
  if (sameKeys) return true;
  using Member = std::pair<std::string, const JSONValue*>;
  auto canonicalMembers = [](const JSONValue::Object& object) {
    std::vector<Member> members;
    members.reserve(object.size());
    for (const auto& [key, value] : object) members.emplace_back(canonicalForm(key), &value);
    std::sort(members.begin(), members.end(),
              [](const Member& x, const Member& y) { return x.first < y.first; });
    return members;
  };
  const std::vector<Member> left = canonicalMembers(a);
  const std::vector<Member> right = canonicalMembers(b);
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i].first != right[i].first || !(*left[i].second == *right[i].second)) return false;
  }
  return true;
}

}  // namespace

}  // namespace bridge
