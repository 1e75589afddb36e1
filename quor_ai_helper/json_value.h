// JSONValue: the bridge's in-memory JSON value. Commands carry it, events are
// built from it, schemas are rewritten as it, tool arguments travel as it.
// A value type: copies are independent (storage is shared until written).
// Thread-safety: distinct values may be used from any thread; one value is
// not written from two threads at once.
//
// Reading is a small strict RFC 8259 parser of our own: the input's UTF-8 is
// checked in one pass by simdjson's validator, each number token is read by
// std::from_chars (so 100000000000000000000 is the nearest double and -0 keeps
// its sign, which a DOM parser limited to 64-bit integers cannot give).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bridge {

class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  // Keys are kept in byte order, which is also the order encodedData writes.
  using Object = std::map<std::string, JSONValue, std::less<>>;
  enum class Kind { boolean, number, string, array, object, null };

  // Nesting deeper than this is refused by every reader (never a stack overflow).
  static constexpr size_t maximumDepth = 512;

  JSONValue();  // null
  JSONValue(std::nullptr_t);
  JSONValue(bool value);
  JSONValue(double value);
  JSONValue(int value) : JSONValue(static_cast<double>(value)) {}
  JSONValue(int64_t value) : JSONValue(static_cast<double>(value)) {}
  JSONValue(std::string value);
  JSONValue(std::string_view value) : JSONValue(std::string(value)) {}
  JSONValue(const char* value) : JSONValue(std::string(value)) {}
  JSONValue(Array value);
  JSONValue(Object value);

  Kind kind() const;
  bool isNull() const { return kind() == Kind::null; }

  // Each accessor yields the payload when the value is of that case, else null.
  const bool* asBool() const;
  const double* asNumber() const;
  const std::string* asString() const;
  const Array* asArray() const;
  const Object* asObject() const;
  // Writable access; detaches shared storage first.
  std::string* asString();
  Array* asArray();
  Object* asObject();

  // The member `key` of an object, or null when absent or not an object.
  const JSONValue* member(std::string_view key) const;

  // Compact UTF-8 JSON, keys ascending, solidus unescaped, whole numbers below
  // 2^53 without fraction. Nothing when a number anywhere is not finite.
  std::optional<std::string> encodedData() const;
  // Appends the encoding to `out`; false (and `out` unchanged) when a number
  // anywhere is not finite.
  bool encodeTo(std::string& out) const;

  // One strict JSON text (RFC 8259) surrounded by optional whitespace, or
  // nothing. Refuses invalid UTF-8, lone surrogate escapes, numbers beyond the
  // range of a double (those too small for it read as zero) and nesting deeper
  // than maximumDepth. A member name given twice, byte for byte or in a
  // canonically equivalent spelling, names one member: the last one, with its
  // name spelled as it was written there.
  static std::optional<JSONValue> parse(std::string_view text);

  // Structural equality; strings (and keys) compare under Unicode canonical
  // equivalence, numbers by IEEE 754.
  friend bool operator==(const JSONValue& a, const JSONValue& b);

 private:
  using Storage = std::variant<bool, double, std::string, Array, Object>;
  // Makes storage_ the only owner of its payload so it may be written.
  void detach();
  std::shared_ptr<Storage> storage_;  // null means the JSON null
};

// Unicode canonical equivalence of two UTF-8 texts; byte-equal texts cost no
// normalisation.
bool canonicallyEqual(std::string_view a, std::string_view b);
// The canonical composed form (NFC) of a UTF-8 text.
std::string canonicalForm(std::string_view text);

}  // namespace bridge
