#include "platform/language_model/llama/schema_grammar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/language_model/llama/json_text.h"
#include "platform/language_model/llama/utf8.h"

namespace platform::lm::llama {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

[[noreturn]] void refuse(const std::string& why) {
  throw GenerationSchemaError(concat({"The schema cannot be followed as a grammar: ", why}));
}

// ---- What a rule admits: enough to tell "oneOf" alternatives apart ---------

// Numbers are two kinds here: "integer" admits only the integral ones.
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

struct Admits {
  unsigned types = 0;
  std::optional<std::set<std::string>> literals;  // when only these values (canonical JSON) pass
  bool closedObject = false;                       // objects: only the members below may appear
  std::map<std::string, std::set<std::string>> requiredLiterals;  // objects: a required member held to literals
  std::set<std::string> requiredNames;
  std::set<std::string> memberNames;
};

// A rule, or nothing when the schema admits no value at all (a "false"
// schema, a contradiction): the places that use it drop it or fail with it.
struct Compiled {
  std::string rule;
  Admits admits;
  bool empty() const { return rule.empty(); }
};

bool setsDisjoint(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const std::string& value : a) {
    if (b.count(value)) return false;
  }
  return true;
}

// True only when no JSON value can pass both: "oneOf" means exactly one, so
// alternatives that might overlap cannot be written as a plain choice.
bool provablyDisjoint(const Admits& a, const Admits& b) {
  if ((a.types & b.types) == 0) return true;
  if (a.literals && b.literals) return setsDisjoint(*a.literals, *b.literals);
  if (a.types == objectBit && b.types == objectBit) {
    for (const auto& [name, values] : a.requiredLiterals) {
      auto other = b.requiredLiterals.find(name);
      if (other != b.requiredLiterals.end() && setsDisjoint(values, other->second)) return true;
    }
    if (b.closedObject) {
      for (const std::string& name : a.requiredNames) {
        if (!b.memberNames.count(name)) return true;
      }
    }
    if (a.closedObject) {
      for (const std::string& name : b.requiredNames) {
        if (!a.memberNames.count(name)) return true;
      }
    }
  }
  return false;
}

// ---- JSON texts -------------------------------------------------------------

std::string compactJSON(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    refuse("a name or value is not valid UTF-8");
  }
}

std::string canonicalNumber(double number) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", number);
  return buffer;
}

// Equal JSON values give equal texts (1 and 1.0 alike), for comparing literals.
std::string canonicalLiteral(const json& value) {
  return value.is_number() ? canonicalNumber(value.get<double>()) : compactJSON(value);
}

bool isIntegral(const json& number) {
  if (number.is_number_integer() || number.is_number_unsigned()) return true;
  const double value = number.get<double>();
  return std::isfinite(value) && std::trunc(value) == value;
}

unsigned typeBitOf(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return nullBit;
    case json::value_t::boolean: return booleanBit;
    case json::value_t::string: return stringBit;
    case json::value_t::array: return arrayBit;
    case json::value_t::object: return objectBit;
    default: return isIntegral(value) ? integerBit : fractionBit;
  }
}

// ---- Numbers ----------------------------------------------------------------

// A bound on a number, already an integer: non-integral bounds are moved
// inward to the next integer, so the grammar only ever admits less.
struct IntegerBound {
  int64_t value;
  bool open;
};

// Bounds beyond this are no bound at all on their far side and unreachable on
// the near side; it keeps every sum below within 64 bits.
constexpr double largestBound = 1e18;

uint64_t largestUnboundedMagnitude() {
  uint64_t value = 1;
  for (size_t i = 0; i < maximumIntegerDigits; ++i) value *= 10;
  return value - 1;
}

std::optional<IntegerBound> lowerBound(std::optional<double> inclusive, std::optional<double> exclusive) {
  std::optional<IntegerBound> bound;
  auto tighten = [&](double value, bool open) {
    if (value < -largestBound) return;
    if (value > largestBound) refuse("a lower bound beyond what the grammar can write");
    IntegerBound candidate{static_cast<int64_t>(std::ceil(value)), open && std::ceil(value) == value};
    if (!bound || candidate.value > bound->value || (candidate.value == bound->value && candidate.open)) {
      bound = candidate;
    }
  };
  if (inclusive) tighten(*inclusive, false);
  if (exclusive) tighten(*exclusive, true);
  return bound;
}

std::optional<IntegerBound> upperBound(std::optional<double> inclusive, std::optional<double> exclusive) {
  std::optional<IntegerBound> bound;
  auto tighten = [&](double value, bool open) {
    if (value > largestBound) return;
    if (value < -largestBound) refuse("an upper bound beyond what the grammar can write");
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

std::string joinAlternatives(const std::vector<std::string>& alternatives) {
  std::string joined;
  for (size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += alternatives[i];
  }
  return joined;
}

// ---- Formats ------------------------------------------------------------------

// The string formats the grammar checks, each as the rules of its characters
// between the quotes and the lengths those can have. Any other format is an
// annotation and constrains nothing.
struct Format {
  const char* name;
  size_t shortest;
  size_t longest;
};

constexpr size_t maximumSecondFractionDigits = 9;
constexpr Format checkedFormats[] = {
    {"date", 10, 10},
    {"time", 9, 8 + 1 + maximumSecondFractionDigits + 6},
    {"date-time", 20, 10 + 1 + 8 + 1 + maximumSecondFractionDigits + 6},
    {"uuid", 36, 36},
    {"ipv4", 7, 15},
    // A dot-atom local part of up to 4 atoms of 32, a host name of 2 to 5 labels.
    {"email", 5, (32 * 4 + 3) + 1 + (63 * 5 + 4)},
};

const Format* checkedFormat(const std::string& name) {
  for (const Format& format : checkedFormats) {
    if (name == format.name) return &format;
  }
  return nullptr;
}

std::string formatRule(GbnfRules& rules, const std::string& name) {
  if (name == "date") {
    // Years 0001 to 9999 (year 0 is no date); February 29 only in leap years.
    const std::string byFour = R"(("0" [48] | [2468] [048] | [13579] [26]))";
    rules.named("date-year", R"("000" [1-9] | "00" [1-9] [0-9] | "0" [1-9] [0-9] [0-9] | [1-9] [0-9] [0-9] [0-9])");
    rules.named("date-leap-year", concat({"[0-9] [0-9] ", byFour, " | ", byFour, " \"00\""}));
    return rules.named(
        "date",
        R"(date-year "-" (("0" [13578] | "1" [02]) "-" ("0" [1-9] | [12] [0-9] | "3" [01]) | ("0" [469] | "11") "-" ("0" [1-9] | [12] [0-9] | "30") | "02-" ("0" [1-9] | "1" [0-9] | "2" [0-8])) | date-leap-year "-02-29")");
  }
  if (name == "time") {
    rules.named("time-hour", R"([01] [0-9] | "2" [0-3])");
    return rules.named("time", concat({R"(time-hour ":" [0-5] [0-9] ":" [0-5] [0-9] ("." [0-9]{1,)",
                                       std::to_string(maximumSecondFractionDigits),
                                       R"(})? ([Zz] | [+-] time-hour ":" [0-5] [0-9]))"}));
  }
  if (name == "date-time") {
    formatRule(rules, "date");
    formatRule(rules, "time");
    return rules.named("date-time", "date [Tt] time");
  }
  if (name == "uuid") {
    rules.named("hex", "[0-9a-fA-F]");
    return rules.named("uuid", R"(hex{8} "-" hex{4} "-" hex{4} "-" hex{4} "-" hex{12})");
  }
  if (name == "ipv4") {
    rules.named("ipv4-octet", R"("25" [0-5] | "2" [0-4] [0-9] | "1" [0-9] [0-9] | [1-9] [0-9] | [0-9])");
    return rules.named("ipv4", R"(ipv4-octet "." ipv4-octet "." ipv4-octet "." ipv4-octet)");
  }
  rules.named("email-atom", R"([a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]{1,32})");
  rules.named("email-label", R"([a-zA-Z0-9] ([a-zA-Z0-9-]{0,61} [a-zA-Z0-9])?)");
  return rules.named("email", R"(email-atom ("." email-atom){0,3} "@" email-label ("." email-label){1,4})");
}


// Deeper than any schema the writer follows, and shallow enough that the JSON
// library's recursive walks stay well inside a thread's stack.
constexpr size_t deepestText = 512;

// Limits on the writer's own work, so that no schema makes it run long.
constexpr size_t maximumGrammarWork = 50000;     // schemas gathered for one grammar
constexpr size_t maximumObjectStates = 20000;    // member states of one object
constexpr size_t maximumDependentMembers = 10;   // optional members a "dependentRequired" ties

// ---- A schema's constraints, gathered through "$ref" and "allOf" ---------------

// How often each referenced location was entered on the way to a schema: a
// reference entered more than maximumReferenceDepth times on one path admits
// nothing, which turns recursion into finitely many rules.
using ReferenceCounts = std::map<const json*, size_t>;

// One schema of the document, with the references followed to reach it.
struct Sub {
  const json* schema;
  ReferenceCounts references;
  const json* resource;  // the schema resource "#" names here: the root, or the nearest "$id"
};

// The meet of every schema that applies to one value, kept as keyword values
// (bounds intersected, member schemas listed) so that "allOf" and "$ref" beside
// other keywords need no grammar of their own. Lists of Sub are conjunctions:
// an empty list admits every value.
struct Shape {
  bool nothing = false;
  bool boundedAway = false;  // nothing only because a recursion was cut at its bound
  std::vector<Sub> cut;       // the references cut there
  unsigned types = everyType;
  std::optional<std::vector<json>> literals;
  std::vector<std::pair<bool, std::vector<Sub>>> choices;  // (exclusive, alternatives) per "anyOf"/"oneOf"

  std::optional<double> minimum, exclusiveMinimum, maximum, exclusiveMaximum, multipleOf;

  uint64_t minLength = 0;
  std::optional<uint64_t> maxLength;
  std::optional<std::string> format;

  std::vector<std::vector<Sub>> prefix;  // positions of "prefixItems"
  std::vector<Sub> rest;                 // the elements after them
  uint64_t minItems = 0;
  std::optional<uint64_t> maxItems;

  std::vector<std::string> order;  // "x-order", then the order of first mention
  std::map<std::string, std::vector<Sub>> properties;
  std::vector<Sub> additional;  // members not named in "properties"
  std::vector<std::string> required;
  uint64_t minProperties = 0;
  std::optional<uint64_t> maxProperties;
  std::map<std::string, std::set<std::string>> dependentRequired;
  bool objectConstrained = false;  // any object keyword at all (for literals)
  bool arrayConstrained = false;
};

// The order an object's members are written in: "x-order", then the
// required members, then the others by name. The grammar writes members in
// this order and the argument check puts parsed members in it.
std::vector<std::string> memberOrder(const Shape& shape) {
  std::vector<std::string> order;
  auto place = [&](const std::string& name) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  };
  for (const std::string& name : shape.order) place(name);
  for (const std::string& name : shape.required) place(name);
  for (const auto& [name, schemas] : shape.properties) place(name);
  return order;
}

// Keywords that constrain a value in ways this writer does not express. Any
// other member the writer does not read is an annotation and changes nothing.
const std::set<std::string>& inexpressibleKeywords() {
  static const std::set<std::string> keywords = {
      "$dynamicRef", "$recursiveRef", "not", "if", "then", "else", "dependentSchemas", "dependencies", "contains",
      "minContains", "maxContains", "unevaluatedItems", "unevaluatedProperties", "patternProperties",
      "propertyNames", "pattern", "contentEncoding", "contentMediaType", "contentSchema"};
  return keywords;
}

std::optional<unsigned> typeBits(const json& node) {
  auto type = node.find("type");
  if (type == node.end()) return std::nullopt;
  auto bitOf = [](const json& name) -> unsigned {
    if (!name.is_string()) refuse("a \"type\" that is neither a name nor a list of names");
    static const std::map<std::string, unsigned> known = {
        {"null", nullBit},     {"boolean", booleanBit}, {"integer", integerBit}, {"number", numberBits},
        {"string", stringBit}, {"array", arrayBit},     {"object", objectBit}};
    auto found = known.find(name.get<std::string>());
    if (found == known.end()) refuse(concat({"the unknown type \"", name.get<std::string>(), "\""}));
    return found->second;
  };
  if (!type->is_array()) return bitOf(*type);
  if (type->empty()) refuse("an empty \"type\" list");
  unsigned bits = 0;
  for (const json& name : *type) bits |= bitOf(name);
  return bits;
}

std::optional<double> numberMember(const json& node, const char* key) {
  auto member = node.find(key);
  if (member == node.end()) return std::nullopt;
  if (!member->is_number()) refuse(std::string("a \"") + key + "\" that is not a number");
  return member->get<double>();
}

std::optional<uint64_t> countMember(const json& node, const char* key) {
  auto member = node.find(key);
  if (member == node.end()) return std::nullopt;
  if (!member->is_number() || !isIntegral(*member) || member->get<double>() < 0) {
    refuse(std::string("\"") + key + "\" that is not a count");
  }
  const double number = member->get<double>();
  return number >= 1e18 ? uint64_t{1000000000000000000} : static_cast<uint64_t>(number);
}

void tightenLow(std::optional<double>& bound, std::optional<double> value) {
  if (value && (!bound || *value > *bound)) bound = value;
}
void tightenHigh(std::optional<double>& bound, std::optional<double> value) {
  if (value && (!bound || *value < *bound)) bound = value;
}
void tightenLow(uint64_t& bound, std::optional<uint64_t> value) {
  if (value && *value > bound) bound = *value;
}
void tightenHigh(std::optional<uint64_t>& bound, std::optional<uint64_t> value) {
  if (value && (!bound || *value < *bound)) bound = value;
}

// Percent-decodes a URI fragment.
std::string decodeFragment(std::string_view fragment) {
  std::string decoded;
  for (size_t at = 0; at < fragment.size(); ++at) {
    if (fragment[at] != '%') {
      decoded += fragment[at];
      continue;
    }
    auto hex = [&](size_t i) -> int {
      if (i >= fragment.size()) return -1;
      const char c = fragment[i];
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = hex(at + 1);
    const int low = hex(at + 2);
    if (high < 0 || low < 0) refuse("a reference with a broken escape");
    decoded += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return decoded;
}

// A "$id" that resolves beside its neighbours whatever the base: no scheme,
// path, query or fragment.
bool isPlainName(const json& id) {
  return id.is_string() && !id.get<std::string>().empty() &&
         id.get<std::string>().find_first_of(":/?#%") == std::string::npos;
}

// The location the fragment of reference `text` (after its "#") names inside
// `resource`: nothing, or a JSON pointer.
const json& resolveFragment(const json& resource, const std::string& text, std::string_view fragment) {
  const std::string pointer = decodeFragment(fragment);
  if (!pointer.empty() && pointer[0] != '/') refuse(concat({"the reference \"", text, "\", which names an anchor"}));
  const json* at = &resource;
  size_t position = 0;
  while (position < pointer.size()) {
    const size_t next = pointer.find('/', position + 1);
    std::string token = pointer.substr(position + 1, next == std::string::npos ? std::string::npos : next - position - 1);
    position = next == std::string::npos ? pointer.size() : next;
    std::string unescaped;
    for (size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        unescaped += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (token[i] == '~') {
        refuse(concat({"the reference \"", text, "\", which is not a JSON pointer"}));
      } else {
        unescaped += token[i];
      }
    }
    if (at->is_object()) {
      auto member = at->find(unescaped);
      if (member == at->end()) refuse(concat({"the reference \"", text, "\", which names nothing"}));
      at = &*member;
    } else if (at->is_array()) {
      const bool digits = !unescaped.empty() && unescaped.size() < 10 &&
                          unescaped.find_first_not_of("0123456789") == std::string::npos &&
                          (unescaped == "0" || unescaped[0] != '0');
      if (!digits || std::stoul(unescaped) >= at->size()) {
        refuse(concat({"the reference \"", text, "\", which names nothing"}));
      }
      at = &(*at)[std::stoul(unescaped)];
    } else {
      refuse(concat({"the reference \"", text, "\", which names nothing"}));
    }
  }
  return *at;
}

// ---- The writer ---------------------------------------------------------------

class Writer {
 public:
  Writer(GbnfRules& rules, const json* root) : rules_(rules), root_(root) {
    if (!root_) return;
    findIdentifiers(*root_, 0);
    if (auto dialect = root_->find("$schema"); root_->is_object() && dialect != root_->end() && dialect->is_string()) {
      declaresDraft2020_ = dialect->get<std::string>().find("2020-12") != std::string::npos;
    }
  }

  Compiled schemaText(const Sub& schema, size_t depth) { return meet({schema}, depth); }
  Compiled schemaTree(const DynamicGenerationSchema& node, size_t depth);

  // `value` with its objects' members in the order the grammar of `schemas`
  // (all of which apply) writes them. Of "anyOf"/"oneOf" alternatives the
  // first the value fits decides.
  ordered_json inOrder(const ordered_json& value, const std::vector<Sub>& schemas, size_t depth);
  static ordered_json inTreeOrder(const ordered_json& value, const DynamicGenerationSchema& node, size_t depth);

 private:
  // Fixed helper rules, defined when first used.
  std::string charRule() {
    rules_.named("hex", "[0-9a-fA-F]");
    // No lone surrogate escapes: they would not decode to text.
    rules_.named("escape", R"(["\\/bfnrt] | "u" ([0-9a-cA-Ce-fE-F] hex hex hex | [dD] [0-7] hex hex))");
    return rules_.named("char", R"([^"\\\x7F\x00-\x1F] | "\\" escape)");
  }
  std::string stringRule() {
    charRule();
    return rules_.named("string", concat({"\"\\\"\" char{0,", std::to_string(maximumStringCharacters), "} \"\\\"\""}));
  }
  std::string commaRule() { return rules_.named("comma", "\",\" \" \"?"); }
  std::string colonRule() { return rules_.named("colon", "\":\" \" \"?"); }
  std::string booleanRule() { return rules_.named("boolean", "\"true\" | \"false\""); }
  std::string nullRule() { return rules_.named("null", "\"null\""); }
  std::string fractionRule() {
    return rules_.named("fraction", concat({"\".\" [0-9]{1,", std::to_string(maximumFractionDigits), "}"}));
  }
  std::string zeroFractionRule() {
    return rules_.named("zero-fraction", concat({"\".\" \"0\"{1,", std::to_string(maximumFractionDigits), "}"}));
  }
  std::string nonzeroFractionRule() {
    const std::string half = std::to_string(maximumFractionDigits / 2);
    return rules_.named("nonzero-fraction", concat({"\".\" \"0\"{0,", half, "} [1-9] [0-9]{0,", half, "}"}));
  }
  std::string anyValueRule(size_t levels);

  // Nothing when the range holds no number.
  std::optional<std::string> integerExpression(std::optional<IntegerBound> lower, std::optional<IntegerBound> upper);
  std::optional<std::string> numberExpression(std::optional<IntegerBound> lower, std::optional<IntegerBound> upper);
  std::vector<std::string> magnitudes(IntegerBound low, IntegerBound high);
  std::string arrayExpression(const std::string& item, int64_t minimum, int64_t maximum);

  struct Member {
    std::string name;
    std::string valueRule;
    bool required;
  };
  struct Counts {
    uint64_t minimum = 0;
    std::optional<uint64_t> maximum;
    std::map<std::string, std::set<std::string>> dependentRequired;
  };
  // Nothing when no object meets the counts and dependencies.
  std::optional<std::string> objectExpression(std::vector<Member> members, const Counts& counts);

  Compiled literals(const std::vector<json>& values);

  // Gathers `schema` into `shape`; a reference followed too often, or a
  // "false", makes the shape admit nothing.
  void gather(Shape& shape, const Sub& schema);
  void gatherArray(Shape& shape, const json& node, const ReferenceCounts& references, const json* resource);
  void gatherObject(Shape& shape, const json& node, const ReferenceCounts& references, const json* resource);
  // The one rule of the values that pass every schema of `schemas`.
  Compiled meet(const std::vector<Sub>& schemas, size_t depth);
  Compiled fromShape(Shape shape, size_t depth);
  Compiled fromLiterals(const Shape& shape);
  Admits admitsOf(Shape shape, size_t level);
  std::optional<std::string> numberPart(const Shape& shape);
  std::optional<std::string> stringPart(const Shape& shape);
  std::optional<std::string> arrayPart(const Shape& shape, size_t depth);
  std::optional<Compiled> objectPart(const Shape& shape, size_t depth);

  // The schema a "$ref" names, and the resource that "#" names there.
  std::pair<const json*, const json*> resolve(const json& reference, const json* resource);
  void findIdentifiers(const json& node, size_t depth);

  GbnfRules& rules_;
  const json* root_;
  std::map<std::string, const json*> identified_;  // schemas by their plain-name "$id"
  std::set<std::string> repeatedIdentifiers_;
  bool declaresDraft2020_ = false;
  size_t referenceLimit_ = maximumReferenceDepth;
  std::map<std::string, Compiled> meets_;
  size_t work_ = 0;
};

std::string Writer::anyValueRule(size_t levels) {
  const std::string number = rules_.named("any-number", numberExpression(std::nullopt, std::nullopt).value());
  const std::string scalar =
      rules_.named("any-scalar", joinAlternatives({nullRule(), booleanRule(), number, stringRule()}));
  std::string value = rules_.named("any-value-0", concat({scalar, R"( | "[" "]" | "{" "}")"}));
  const std::string most = std::to_string(maximumArrayElements - 1);
  for (size_t level = 1; level <= levels; ++level) {
    const std::string inner = value;
    const std::string member = rules_.named(concat({"any-member-", std::to_string(level)}),
                                            joinSequence({stringRule(), colonRule(), inner}));
    value = rules_.named(concat({"any-value-", std::to_string(level)}),
                         concat({scalar, " | \"[\" (", inner, " (", commaRule(), " ", inner, "){0,", most,
                                 "})? \"]\" | \"{\" (", member, " (", commaRule(), " ", member, "){0,", most,
                                 "})? \"}\""}));
  }
  return value;
}

std::optional<std::string> Writer::integerExpression(std::optional<IntegerBound> lower,
                                                     std::optional<IntegerBound> upper) {
  const auto cap = static_cast<int64_t>(largestUnboundedMagnitude());
  int64_t low = lower ? lower->value + (lower->open ? 1 : 0) : 0;
  int64_t high = upper ? upper->value - (upper->open ? 1 : 0) : 0;
  if (!lower) low = std::min(-cap, upper ? high : -cap);
  if (!upper) high = std::max(cap, low);
  if (low > high) return std::nullopt;
  std::vector<std::string> alternatives;
  if (high >= 0) alternatives.push_back(gbnfDecimalRange(static_cast<uint64_t>(std::max<int64_t>(low, 0)), high));
  if (low < 0) {
    const int64_t nearest = std::max<int64_t>(1, -high);
    alternatives.push_back(
        concat({"\"-\" ", gbnfDecimalRange(static_cast<uint64_t>(nearest), static_cast<uint64_t>(-low))}));
  }
  return concat({"(", joinAlternatives(alternatives), ")"});
}

// Unsigned numbers whose value lies between `low` and `high` (open or not),
// written as an integer part and an optional fraction.
std::vector<std::string> Writer::magnitudes(IntegerBound low, IntegerBound high) {
  std::vector<std::string> alternatives;
  const auto low64 = static_cast<uint64_t>(low.value);
  const auto high64 = static_cast<uint64_t>(high.value);
  if (low.value == high.value) {
    if (!low.open && !high.open) alternatives.push_back(gbnfDecimalRange(low64, low64) + " " + zeroFractionRule() + "?");
    return alternatives;
  }
  if (low.open) {
    alternatives.push_back(gbnfDecimalRange(low64, low64) + " " + nonzeroFractionRule());
    if (low64 + 1 <= high64 - 1) alternatives.push_back(gbnfDecimalRange(low64 + 1, high64 - 1) + " " + fractionRule() + "?");
  } else {
    alternatives.push_back(gbnfDecimalRange(low64, high64 - 1) + " " + fractionRule() + "?");
  }
  if (!high.open) alternatives.push_back(gbnfDecimalRange(high64, high64) + " " + zeroFractionRule() + "?");
  return alternatives;
}

std::optional<std::string> Writer::numberExpression(std::optional<IntegerBound> lower,
                                                    std::optional<IntegerBound> upper) {
  const auto cap = static_cast<int64_t>(largestUnboundedMagnitude());
  IntegerBound low = lower.value_or(IntegerBound{std::min(-cap, upper ? upper->value : -cap), false});
  IntegerBound high = upper.value_or(IntegerBound{std::max(cap, low.value), false});
  if (low.value > high.value || (low.value == high.value && (low.open || high.open))) return std::nullopt;
  std::vector<std::string> alternatives;
  if (high.value > 0 || (high.value == 0 && !high.open)) {
    for (std::string& a : magnitudes(low.value >= 0 ? low : IntegerBound{0, false}, high)) {
      alternatives.push_back(std::move(a));
    }
  }
  if (low.value < 0) {
    const IntegerBound nearest = high.value < 0 ? IntegerBound{-high.value, high.open} : IntegerBound{0, true};
    for (std::string& a : magnitudes(nearest, IntegerBound{-low.value, low.open})) {
      alternatives.push_back(concat({"\"-\" ", a}));
    }
  }
  if (alternatives.empty()) return std::nullopt;
  return concat({"(", joinAlternatives(alternatives), ")"});
}

std::string Writer::arrayExpression(const std::string& item, int64_t minimum, int64_t maximum) {
  if (maximum == 0) return "\"[\" \"]\"";
  const std::string next = rules_.rule(commaRule() + " " + item);
  std::string elements = item;
  if (maximum > 1) {
    elements += concat({" ", next, "{", std::to_string(std::max<int64_t>(minimum - 1, 0)), ",",
                        std::to_string(maximum - 1), "}"});
  }
  if (minimum == 0) return concat({"\"[\" ", rules_.rule(elements), "? \"]\""});
  return concat({"\"[\" ", elements, " \"]\""});
}

// Members in their order, each optional one free to be left out, a comma
// exactly between two members. A state is the next member, how many were
// written (exactly when a count is bounded, else only whether any was) and
// which members that a dependency names were written.
std::optional<std::string> Writer::objectExpression(std::vector<Member> members, const Counts& counts) {
  std::map<std::string, size_t> indexOf;
  for (size_t i = 0; i < members.size(); ++i) indexOf.emplace(members[i].name, i);

  // Dependencies on members that are always written are met; one that names
  // a member the object cannot hold forbids its trigger.
  std::vector<std::pair<size_t, std::vector<size_t>>> dependencies;
  std::set<size_t> forbidden;
  for (bool changed = true; changed;) {
    changed = false;
    dependencies.clear();
    for (const auto& [trigger, names] : counts.dependentRequired) {
      auto found = indexOf.find(trigger);
      if (found == indexOf.end() || forbidden.count(found->second)) continue;
      const size_t t = found->second;
      std::vector<size_t> owed;
      bool impossible = false;
      for (const std::string& name : names) {
        auto dependent = indexOf.find(name);
        if (dependent == indexOf.end() || forbidden.count(dependent->second)) {
          impossible = true;
        } else if (!members[dependent->second].required && dependent->second != t) {
          owed.push_back(dependent->second);
        }
      }
      if (impossible) {
        if (members[t].required) return std::nullopt;
        forbidden.insert(t);
        changed = true;
      } else if (!owed.empty() && members[t].required) {
        for (size_t d : owed) members[d].required = true;
        changed = true;
      } else if (!owed.empty()) {
        dependencies.emplace_back(t, std::move(owed));
      }
    }
  }
  std::map<size_t, unsigned> bitOf;
  for (const auto& [trigger, owed] : dependencies) {
    bitOf.emplace(trigger, 0);
    for (size_t d : owed) bitOf.emplace(d, 0);
  }
  if (bitOf.size() > maximumDependentMembers) {
    refuse(concat({"\"dependentRequired\" over more than ", std::to_string(maximumDependentMembers), " optional members"}));
  }
  unsigned nextBit = 0;
  for (auto& [index, bit] : bitOf) bit = 1u << nextBit++;

  size_t requiredCount = 0;
  for (size_t i = 0; i < members.size(); ++i) requiredCount += members[i].required && !forbidden.count(i);
  const bool counting = counts.minimum > requiredCount || (counts.maximum && *counts.maximum < members.size());
  const uint64_t most = counts.maximum.value_or(members.size());

  std::map<std::tuple<size_t, uint64_t, unsigned>, std::optional<std::string>> states;
  std::function<std::optional<std::string>(size_t, uint64_t, unsigned)> from =
      [&](size_t i, uint64_t written, unsigned mask) -> std::optional<std::string> {
    if (written + (members.size() - i) < counts.minimum) return std::nullopt;
    if (i == members.size()) {
      if (written < counts.minimum || written > most) return std::nullopt;
      for (const auto& [trigger, owed] : dependencies) {
        if (!(mask & bitOf[trigger])) continue;
        for (size_t d : owed) {
          if (!(mask & bitOf[d])) return std::nullopt;
        }
      }
      return std::string();
    }
    const auto key = std::make_tuple(i, counting ? written : std::min<uint64_t>(written, 1), mask);
    if (auto known = states.find(key); known != states.end()) return known->second;
    if (states.size() > maximumObjectStates) refuse("an object whose member counts need too many grammar rules");
    const Member& member = members[i];
    std::optional<std::string> with;
    std::optional<std::string> without;
    if (!forbidden.count(i) && written + 1 <= most) {
      const unsigned bit = bitOf.count(i) ? bitOf[i] : 0u;
      if (std::optional<std::string> rest = from(i + 1, written + 1, mask | bit)) {
        with = joinSequence({written > 0 ? commaRule() : std::string(),
                             gbnfLiteral(compactJSON(json(member.name))), colonRule(), member.valueRule, *rest});
      }
    }
    if (!member.required || forbidden.count(i)) without = from(i + 1, written, mask);
    std::optional<std::string> result;
    if (with && without) {
      result = rules_.rule(without->empty() ? concat({"(", *with, ")?"}) : concat({"(", *with, ") | ", *without}));
    } else if (with) {
      result = rules_.rule(*with);
    } else {
      result = without;
    }
    states[key] = result;
    return result;
  };
  const std::optional<std::string> inside = from(0, 0, 0);
  if (!inside) return std::nullopt;
  return joinSequence({"\"{\"", *inside, "\"}\""});
}

Compiled Writer::literals(const std::vector<json>& values) {
  Compiled compiled;
  compiled.admits.literals.emplace();
  std::vector<std::string> alternatives;
  for (const json& value : values) {
    if (!compiled.admits.literals->insert(canonicalLiteral(value)).second) continue;
    compiled.admits.types |= typeBitOf(value);
    alternatives.push_back(gbnfLiteral(compactJSON(value)));
  }
  if (!alternatives.empty()) compiled.rule = rules_.rule(joinAlternatives(alternatives));
  return compiled;
}

// ---- From JSON Schema text ------------------------------------------------------

void Writer::findIdentifiers(const json& node, size_t depth) {
  if (depth > deepestText) return;
  if (node.is_object()) {
    if (auto id = node.find("$id"); id != node.end() && &node != root_ && isPlainName(*id)) {
      if (!identified_.emplace(id->get<std::string>(), &node).second) repeatedIdentifiers_.insert(id->get<std::string>());
    }
    for (const auto& [key, value] : node.items()) {
      // Names and values inside these are data, not schemas.
      if (key != "enum" && key != "const" && key != "default" && key != "examples") findIdentifiers(value, depth + 1);
    }
  } else if (node.is_array()) {
    for (const json& value : node) findIdentifiers(value, depth + 1);
  }
}

std::pair<const json*, const json*> Writer::resolve(const json& reference, const json* resource) {
  if (!reference.is_string()) refuse("a \"$ref\" that is not a text");
  const std::string text = reference.get<std::string>();
  const size_t hash = text.find('#');
  const std::string base = text.substr(0, hash);
  const std::string_view fragment = hash == std::string::npos ? std::string_view() : std::string_view(text).substr(hash + 1);
  if (!base.empty()) {
    const auto rootId = root_->find("$id");
    if (rootId != root_->end() && *rootId == base) {
      resource = root_;
    } else if (auto found = identified_.find(base); found != identified_.end() && !repeatedIdentifiers_.count(base)) {
      resource = found->second;
    } else {
      refuse(concat({"the reference \"", text, "\", which leaves the document"}));
    }
  }
  return {&resolveFragment(*resource, text, fragment), resource};
}

void Writer::gather(Shape& shape, const Sub& schema) {
  if (++work_ > maximumGrammarWork) refuse("a schema too large to write as a grammar");
  const json& node = *schema.schema;
  if (node.is_boolean()) {
    if (!node.get<bool>()) shape.nothing = true;
    return;
  }
  if (!node.is_object()) refuse("a schema that is neither an object nor true or false");
  for (const auto& [key, value] : node.items()) {
    if (key == "uniqueItems" && value == false) continue;
    if (key == "uniqueItems" || inexpressibleKeywords().count(key)) refuse(concat({"\"", key, "\""}));
    if (key == "$id" && &node != root_ && !isPlainName(value)) {
      refuse("an \"$id\" below the root that is not a plain name");
    }
  }
  if (std::optional<unsigned> bits = typeBits(node)) shape.types &= *bits;

  auto enumeration = node.find("enum");
  auto constant = node.find("const");
  if (enumeration != node.end() || constant != node.end()) {
    std::vector<json> values;
    if (enumeration != node.end()) {
      if (!enumeration->is_array()) refuse("an \"enum\" that is not a list");
      for (const json& value : *enumeration) {
        if (constant == node.end() || value == *constant) values.push_back(value);
      }
    } else {
      values.push_back(*constant);
    }
    if (shape.literals) {
      std::vector<json> both;
      for (const json& value : *shape.literals) {
        if (std::find(values.begin(), values.end(), value) != values.end()) both.push_back(value);
      }
      values = std::move(both);
    }
    shape.literals = std::move(values);
  }

  tightenLow(shape.minimum, numberMember(node, "minimum"));
  tightenLow(shape.exclusiveMinimum, numberMember(node, "exclusiveMinimum"));
  tightenHigh(shape.maximum, numberMember(node, "maximum"));
  tightenHigh(shape.exclusiveMaximum, numberMember(node, "exclusiveMaximum"));
  if (std::optional<double> divisor = numberMember(node, "multipleOf")) {
    if (!(*divisor > 0)) refuse("a \"multipleOf\" that is not above 0");
    if (shape.multipleOf && *shape.multipleOf != *divisor) refuse("two different \"multipleOf\"");
    shape.multipleOf = divisor;
  }

  tightenLow(shape.minLength, countMember(node, "minLength"));
  tightenHigh(shape.maxLength, countMember(node, "maxLength"));
  if (auto format = node.find("format"); format != node.end()) {
    if (!format->is_string()) refuse("a \"format\" that is not a name");
    if (checkedFormat(format->get<std::string>())) {
      if (shape.format && *shape.format != format->get<std::string>()) refuse("two different \"format\"");
      shape.format = format->get<std::string>();
    }
  }

  const json* resource = node.contains("$id") ? &node : schema.resource;
  gatherArray(shape, node, schema.references, resource);
  gatherObject(shape, node, schema.references, resource);

  for (const char* keyword : {"anyOf", "oneOf"}) {
    auto choices = node.find(keyword);
    if (choices == node.end()) continue;
    if (!choices->is_array() || choices->empty()) refuse(concat({"\"", keyword, "\" that is not a non-empty list"}));
    std::vector<Sub> alternatives;
    for (const json& choice : *choices) alternatives.push_back({&choice, schema.references, resource});
    shape.choices.emplace_back(std::string_view(keyword) == "oneOf", std::move(alternatives));
  }
  if (auto all = node.find("allOf"); all != node.end()) {
    if (!all->is_array() || all->empty()) refuse("\"allOf\" that is not a non-empty list");
    for (const json& part : *all) {
      if (shape.nothing) return;
      gather(shape, {&part, schema.references, resource});
    }
  }
  if (auto reference = node.find("$ref"); reference != node.end() && !shape.nothing) {
    const auto [target, targetResource] = resolve(*reference, resource);
    ReferenceCounts references = schema.references;
    if (++references[target] > referenceLimit_) {
      shape.nothing = true;
      shape.boundedAway = true;
      shape.cut.push_back({target, std::move(references), targetResource});
      return;
    }
    gather(shape, {target, std::move(references), targetResource});
  }
}

void Writer::gatherArray(Shape& shape, const json& node, const ReferenceCounts& references, const json* resource) {
  auto prefix = node.find("prefixItems");
  auto items = node.find("items");
  const std::optional<uint64_t> minItems = countMember(node, "minItems");
  const std::optional<uint64_t> maxItems = countMember(node, "maxItems");
  tightenLow(shape.minItems, minItems);
  tightenHigh(shape.maxItems, maxItems);
  if (minItems || maxItems) shape.arrayConstrained = true;
  if (prefix == node.end() && items == node.end()) return;
  if (items != node.end() && items->is_array()) {
    // The older drafts' tuple: "items" lists the positions and
    // "additionalItems" holds for the rest. Draft 2020-12 has no such form.
    if (prefix != node.end() || declaresDraft2020_) refuse("\"items\" as a list beside \"prefixItems\" or in draft 2020-12");
    prefix = items;
    items = node.find("additionalItems");
  }
  if (prefix != node.end() && (!prefix->is_array() || prefix->empty())) refuse("\"prefixItems\" that is not a non-empty list");
  shape.arrayConstrained = true;
  const size_t given = prefix == node.end() ? 0 : prefix->size();
  const size_t positions = std::min<size_t>(std::max(shape.prefix.size(), given), maximumArrayElements + 1);
  while (shape.prefix.size() < positions) shape.prefix.push_back(shape.rest);
  for (size_t i = 0; i < positions; ++i) {
    if (i < given) {
      shape.prefix[i].push_back({&(*prefix)[i], references, resource});
    } else if (items != node.end()) {
      shape.prefix[i].push_back({&*items, references, resource});
    }
  }
  if (items != node.end()) shape.rest.push_back({&*items, references, resource});
}

void Writer::gatherObject(Shape& shape, const json& node, const ReferenceCounts& references, const json* resource) {
  auto given = node.find("properties");
  auto additional = node.find("additionalProperties");
  if (given != node.end() && !given->is_object()) refuse("\"properties\" that is not an object");
  static const json noProperties = json::object();
  const json& properties = given == node.end() ? noProperties : *given;

  for (const char* keyword : {"properties", "additionalProperties", "required", "minProperties", "maxProperties",
                              "dependentRequired"}) {
    if (node.contains(keyword)) shape.objectConstrained = true;
  }
  // This schema's "additionalProperties" holds for the members other schemas
  // name and it does not; theirs hold for the members it names.
  if (additional != node.end()) {
    for (auto& [name, schemas] : shape.properties) {
      if (!properties.contains(name)) schemas.push_back({&*additional, references, resource});
    }
  }
  for (const auto& [name, schema] : properties.items()) {
    auto [member, added] = shape.properties.try_emplace(name, shape.additional);
    member->second.push_back({&schema, references, resource});
  }
  if (additional != node.end()) shape.additional.push_back({&*additional, references, resource});

  if (auto list = node.find("required"); list != node.end()) {
    if (!list->is_array()) refuse("\"required\" that is not a list");
    for (const json& name : *list) {
      if (!name.is_string()) refuse("\"required\" holding a non-string");
      if (std::find(shape.required.begin(), shape.required.end(), name.get<std::string>()) == shape.required.end()) {
        shape.required.push_back(name.get<std::string>());
      }
    }
  }
  if (auto order = node.find("x-order"); order != node.end()) {
    if (!order->is_array()) refuse("\"x-order\" that is not a list");
    std::set<std::string> placed;
    for (const json& name : *order) {
      if (!name.is_string() || !properties.contains(name.get<std::string>())) {
        refuse("\"x-order\" naming something that is not a property");
      }
      placed.insert(name.get<std::string>());
      if (std::find(shape.order.begin(), shape.order.end(), name.get<std::string>()) == shape.order.end()) {
        shape.order.push_back(name.get<std::string>());
      }
    }
    if (placed.size() != properties.size()) refuse("\"x-order\" that leaves out a property");
  }
  tightenLow(shape.minProperties, countMember(node, "minProperties"));
  tightenHigh(shape.maxProperties, countMember(node, "maxProperties"));
  if (auto dependencies = node.find("dependentRequired"); dependencies != node.end()) {
    if (!dependencies->is_object()) refuse("\"dependentRequired\" that is not an object");
    for (const auto& [trigger, names] : dependencies->items()) {
      if (!names.is_array()) refuse("\"dependentRequired\" holding a non-list");
      for (const json& name : names) {
        if (!name.is_string()) refuse("\"dependentRequired\" holding a non-string");
        shape.dependentRequired[trigger].insert(name.get<std::string>());
      }
    }
  }
}

std::string meetKey(const std::vector<Sub>& schemas, size_t depth) {
  std::string key = std::to_string(depth);
  char buffer[32];
  for (const Sub& schema : schemas) {
    std::snprintf(buffer, sizeof buffer, "|%p@%p", static_cast<const void*>(schema.schema),
                  static_cast<const void*>(schema.resource));
    key += buffer;
    for (const auto& [location, count] : schema.references) {
      std::snprintf(buffer, sizeof buffer, ",%p:%zu", static_cast<const void*>(location), count);
      key += buffer;
    }
  }
  return key;
}

Compiled Writer::meet(const std::vector<Sub>& schemas, size_t depth) {
  if (schemas.empty()) {
    Compiled any;
    // Inside an array or object: any-value-N holds N + 1 levels of nesting.
    any.rule = anyValueRule(maximumAnyValueDepth - 2);
    any.admits.types = everyType;
    return any;
  }
  if (depth > maximumSchemaDepth) {
    // Deep inside a recursion the depth bound ends it like the reference bound.
    for (const Sub& schema : schemas) {
      for (const auto& [location, count] : schema.references) {
        if (count > 1) {
          Compiled unknown;
          unknown.admits.types = everyType;
          return unknown;
        }
      }
    }
    refuse(concat({"schemas nested deeper than ", std::to_string(maximumSchemaDepth)}));
  }
  const std::string key = meetKey(schemas, depth);
  if (auto known = meets_.find(key); known != meets_.end()) return known->second;
  Shape shape;
  for (const Sub& schema : schemas) {
    if (shape.nothing) break;
    gather(shape, schema);
  }
  Compiled compiled = fromShape(std::move(shape), depth);
  meets_.emplace(key, compiled);
  return compiled;
}

Compiled Writer::fromShape(Shape shape, size_t depth) {
  if (shape.nothing) {
    // A bound that cut a recursion short says nothing about what the schema
    // itself admits, which "oneOf" must know: that is read from the
    // keywords of the references cut, followed a little further.
    Compiled none;
    if (shape.boundedAway) {
      Shape again = shape;
      again.nothing = again.boundedAway = false;
      again.cut.clear();
      referenceLimit_ = 2 * maximumReferenceDepth;
      for (const Sub& reference : shape.cut) {
        if (!again.nothing) gather(again, reference);
      }
      none.admits = admitsOf(std::move(again), 0);
      referenceLimit_ = maximumReferenceDepth;
    }
    return none;
  }
  if (!shape.choices.empty()) {
    if (depth > maximumSchemaDepth) refuse(concat({"schemas nested deeper than ", std::to_string(maximumSchemaDepth)}));
    auto [exclusive, alternatives] = std::move(shape.choices.back());
    shape.choices.pop_back();
    std::vector<Compiled> parts;
    for (const Sub& alternative : alternatives) {
      Shape branch = shape;
      gather(branch, alternative);
      parts.push_back(fromShape(std::move(branch), depth + 1));
    }
    if (exclusive) {
      for (size_t i = 0; i < parts.size(); ++i) {
        for (size_t j = i + 1; j < parts.size(); ++j) {
          if (!provablyDisjoint(parts[i].admits, parts[j].admits)) {
            refuse("\"oneOf\" alternatives that a value might match twice");
          }
        }
      }
    }
    Compiled result;
    std::vector<std::string> rules;
    bool allLiterals = true;
    for (const Compiled& part : parts) {
      result.admits.types |= part.admits.types;
      if (part.empty()) continue;
      allLiterals = allLiterals && part.admits.literals.has_value();
      if (std::find(rules.begin(), rules.end(), part.rule) == rules.end()) rules.push_back(part.rule);
    }
    if (rules.empty()) return result;
    if (allLiterals) {
      result.admits.literals.emplace();
      for (const Compiled& part : parts) {
        if (!part.empty()) result.admits.literals->insert(part.admits.literals->begin(), part.admits.literals->end());
      }
    }
    result.rule = rules.size() == 1 ? rules.front() : rules_.rule(joinAlternatives(rules));
    return result;
  }
  if (shape.literals) return fromLiterals(shape);

  Compiled result;
  result.admits.types = shape.types;
  std::vector<std::string> alternatives;
  // In a fixed order, so equal schemas give equal grammars.
  if (std::optional<Compiled> object = objectPart(shape, depth)) {
    if (shape.types == objectBit) result.admits = object->admits;
    if (!object->empty()) alternatives.push_back(object->rule);
  }
  if (std::optional<std::string> array = arrayPart(shape, depth)) alternatives.push_back(*array);
  if (std::optional<std::string> text = stringPart(shape)) alternatives.push_back(*text);
  if (std::optional<std::string> number = numberPart(shape)) alternatives.push_back(*number);
  if (shape.types & booleanBit) alternatives.push_back(booleanRule());
  if (shape.types & nullBit) alternatives.push_back(nullRule());
  if (!alternatives.empty()) result.rule = rules_.rule(joinAlternatives(alternatives));
  return result;
}

// What a schema admits, read from its keywords without writing it: at least
// every value it accepts, enough for "oneOf" to tell it from its neighbours.
Admits Writer::admitsOf(Shape shape, size_t level) {
  Admits admits;
  if (shape.nothing || level > maximumSchemaDepth) {
    admits.types = shape.boundedAway || level > maximumSchemaDepth ? unsigned{everyType} : 0u;
    return admits;
  }
  if (!shape.choices.empty()) {
    auto [exclusive, alternatives] = std::move(shape.choices.back());
    shape.choices.pop_back();
    bool allLiterals = true;
    admits.literals.emplace();
    for (const Sub& alternative : alternatives) {
      Shape branch = shape;
      gather(branch, alternative);
      const Admits part = admitsOf(std::move(branch), level + 1);
      admits.types |= part.types;
      allLiterals = allLiterals && part.literals.has_value();
      if (part.literals) admits.literals->insert(part.literals->begin(), part.literals->end());
    }
    if (!allLiterals) admits.literals.reset();
    return admits;
  }
  if (shape.literals) {
    admits.literals.emplace();
    for (const json& value : *shape.literals) {
      if (!(shape.types & typeBitOf(value))) continue;
      admits.types |= typeBitOf(value);
      admits.literals->insert(canonicalLiteral(value));
    }
    return admits;
  }
  admits.types = shape.types;
  if (shape.types != objectBit) return admits;
  admits.requiredNames.insert(shape.required.begin(), shape.required.end());
  for (const auto& [name, schemas] : shape.properties) admits.memberNames.insert(name);
  admits.closedObject = std::any_of(shape.additional.begin(), shape.additional.end(),
                                    [](const Sub& schema) { return *schema.schema == json(false); });
  for (const std::string& name : shape.required) {
    auto property = shape.properties.find(name);
    if (property == shape.properties.end()) continue;
    Shape member;
    for (const Sub& schema : property->second) {
      if (!member.nothing) gather(member, schema);
    }
    if (member.nothing || !member.choices.empty() || !member.literals) continue;
    std::set<std::string> values;
    for (const json& value : *member.literals) values.insert(canonicalLiteral(value));
    admits.requiredLiterals[name] = std::move(values);
  }
  return admits;
}

Compiled Writer::fromLiterals(const Shape& shape) {
  std::vector<json> admitted;
  for (const json& value : *shape.literals) {
    if (!(shape.types & typeBitOf(value))) continue;
    if (value.is_number()) {
      const double number = value.get<double>();
      if ((shape.minimum && number < *shape.minimum) || (shape.exclusiveMinimum && number <= *shape.exclusiveMinimum) ||
          (shape.maximum && number > *shape.maximum) || (shape.exclusiveMaximum && number >= *shape.exclusiveMaximum)) {
        continue;
      }
      if (shape.multipleOf) {
        if (std::trunc(*shape.multipleOf) != *shape.multipleOf) refuse("listed numbers beside a fractional \"multipleOf\"");
        if (std::fmod(number, *shape.multipleOf) != 0) continue;
      }
    } else if (value.is_string()) {
      const size_t length = codePointCount(value.get<std::string>());
      if (length < shape.minLength || (shape.maxLength && length > *shape.maxLength)) continue;
      if (shape.format) refuse("listed texts beside a checked \"format\"");
    } else if ((value.is_array() && shape.arrayConstrained) || (value.is_object() && shape.objectConstrained)) {
      refuse("a listed object or array beside rules for its content");
    }
    admitted.push_back(value);
  }
  return literals(admitted);
}

std::optional<std::string> Writer::numberPart(const Shape& shape) {
  unsigned bits = shape.types & numberBits;
  if (!(bits & integerBit)) return std::nullopt;
  const auto lower = lowerBound(shape.minimum, shape.exclusiveMinimum);
  const auto upper = upperBound(shape.maximum, shape.exclusiveMaximum);
  if (!shape.multipleOf || *shape.multipleOf == 1) {
    return bits == integerBit || shape.multipleOf ? integerExpression(lower, upper) : numberExpression(lower, upper);
  }
  // Only integers are multiples of an integer; they are listed one by one.
  const double divisor = *shape.multipleOf;
  if (std::trunc(divisor) != divisor || divisor > 1e15) refuse("a \"multipleOf\" that is not a whole number");
  const auto step = static_cast<int64_t>(divisor);
  const auto cap = static_cast<int64_t>(largestUnboundedMagnitude());
  const int64_t low = lower ? lower->value + (lower->open ? 1 : 0) : -cap;
  const int64_t high = upper ? upper->value - (upper->open ? 1 : 0) : cap;
  if (low > high) return std::nullopt;
  auto floorDivide = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  const int64_t first = -floorDivide(-low, step);
  const int64_t last = floorDivide(high, step);
  if (first > last) return std::nullopt;
  if (last - first >= static_cast<int64_t>(maximumListedMultiples)) {
    refuse(concat({"a \"multipleOf\" over more than ", std::to_string(maximumListedMultiples), " values"}));
  }
  std::vector<std::string> values;
  for (int64_t k = first; k <= last; ++k) values.push_back(gbnfLiteral(std::to_string(k * step)));
  return concat({"(", joinAlternatives(values), ")"});
}

std::optional<std::string> Writer::stringPart(const Shape& shape) {
  if (!(shape.types & stringBit)) return std::nullopt;
  const uint64_t shortest = shape.minLength;
  if (shape.maxLength && *shape.maxLength < shortest) return std::nullopt;
  if (shape.format) {
    const Format& format = *checkedFormat(*shape.format);
    const bool within = shortest <= format.shortest && (!shape.maxLength || *shape.maxLength >= format.longest);
    const bool apart = shortest > format.longest || (shape.maxLength && *shape.maxLength < format.shortest);
    if (apart) return std::nullopt;
    if (!within) refuse(concat({"string lengths beside the format \"", format.name, "\" that cut into it"}));
    return concat({"\"\\\"\" ", formatRule(rules_, format.name), " \"\\\"\""});
  }
  if (shortest > maximumStringCharacters) {
    refuse(concat({"\"minLength\" above ", std::to_string(maximumStringCharacters)}));
  }
  const uint64_t longest = std::min<uint64_t>(shape.maxLength.value_or(maximumStringCharacters), maximumStringCharacters);
  if (shortest == 0 && longest == maximumStringCharacters) return stringRule();
  if (longest == 0) return "\"\\\"\\\"\"";
  return concat({"\"\\\"\" ", charRule(), "{", std::to_string(shortest), ",", std::to_string(longest), "} \"\\\"\""});
}

std::optional<std::string> Writer::arrayPart(const Shape& shape, size_t depth) {
  if (!(shape.types & arrayBit)) return std::nullopt;
  if (shape.minItems > static_cast<uint64_t>(maximumArrayElements)) {
    refuse(concat({"\"minItems\" above ", std::to_string(maximumArrayElements)}));
  }
  const auto minimum = static_cast<int64_t>(shape.minItems);
  int64_t maximum = shape.maxItems ? static_cast<int64_t>(std::min<uint64_t>(*shape.maxItems, maximumArrayElements))
                                   : maximumArrayElements;
  std::vector<std::string> positions;
  for (const std::vector<Sub>& position : shape.prefix) {
    if (static_cast<int64_t>(positions.size()) >= maximum) break;
    const Compiled element = meet(position, depth + 1);
    if (element.empty()) {
      maximum = static_cast<int64_t>(positions.size());
      break;
    }
    positions.push_back(element.rule);
  }
  const auto fixed = static_cast<int64_t>(positions.size());
  std::string rest;
  if (maximum > fixed) {
    const Compiled element = meet(shape.rest, depth + 1);
    if (element.empty()) {
      maximum = fixed;
    } else {
      rest = element.rule;
    }
  }
  if (minimum > maximum) return std::nullopt;
  if (fixed == 0) return arrayExpression(rest, minimum, maximum);
  // After the fixed positions, the rest repeats; each fixed position is
  // optional from the minimum on.
  std::string tail;
  if (maximum > fixed) {
    tail = concat({rules_.rule(commaRule() + " " + rest), "{", std::to_string(std::max<int64_t>(minimum - fixed, 0)), ",",
                   std::to_string(maximum - fixed), "}"});
  }
  for (int64_t i = fixed; i-- > 0;) {
    const std::string sequence = joinSequence({i > 0 ? commaRule() : std::string(), positions[i], tail});
    tail = rules_.rule(i < minimum ? sequence : concat({"(", sequence, ")?"}));
  }
  return joinSequence({"\"[\"", tail, "\"]\""});
}

std::optional<Compiled> Writer::objectPart(const Shape& shape, size_t depth) {
  if (!(shape.types & objectBit)) return std::nullopt;
  Compiled compiled;
  compiled.admits.types = objectBit;
  const Compiled extra = meet(shape.additional, depth + 1);
  const bool open = !extra.empty() || extra.admits.types != 0;
  const bool counted = shape.minProperties > 0 || shape.maxProperties || !shape.dependentRequired.empty();
  if (!extra.empty() && shape.properties.empty() && shape.required.empty() && !counted) {
    // Members of any name, each held to the schema of additional members.
    const std::string member = rules_.rule(joinSequence({stringRule(), colonRule(), extra.rule}));
    compiled.rule = rules_.rule(concat({"\"{\" (", member, " (", commaRule(), " ", member, "){0,",
                                        std::to_string(maximumArrayElements - 1), "})? \"}\""}));
    return compiled;
  }
  // Otherwise only the members the schema names are written: an object of an
  // open schema with no other members passes it too.
  compiled.admits.closedObject = !open;
  const std::vector<std::string> order = memberOrder(shape);
  const std::set<std::string> required(shape.required.begin(), shape.required.end());
  std::vector<Member> members;
  for (const std::string& name : order) {
    auto property = shape.properties.find(name);
    const bool isRequired = required.count(name) > 0;
    compiled.admits.memberNames.insert(name);
    const Compiled value = property == shape.properties.end() ? extra : meet(property->second, depth + 1);
    if (isRequired) {
      compiled.admits.requiredNames.insert(name);
      if (value.admits.literals) compiled.admits.requiredLiterals[name] = *value.admits.literals;
    }
    if (value.empty()) {
      if (isRequired) return compiled;
      continue;
    }
    members.push_back({name, value.rule, isRequired});
  }
  Counts counts{shape.minProperties, shape.maxProperties, shape.dependentRequired};
  if (std::optional<std::string> expression = objectExpression(std::move(members), counts)) {
    compiled.rule = rules_.rule(*expression);
  }
  return compiled;
}

// ---- From a tree of nodes ----------------------------------------------------------

Compiled Writer::schemaTree(const DynamicGenerationSchema& schema, size_t depth) {
  if (depth > maximumSchemaDepth) refuse(concat({"schemas nested deeper than ", std::to_string(maximumSchemaDepth)}));
  const DynamicGenerationSchema::Node& node = schema.node();
  if (const auto* object = std::get_if<DynamicGenerationSchema::Object>(&node)) {
    Compiled compiled;
    compiled.admits.types = objectBit;
    std::vector<Member> members;
    std::set<std::string> placed;
    for (const DynamicGenerationSchema::Property& property : object->properties) {
      // A property listed twice is one member of the JSON object.
      if (!placed.insert(property.name).second) continue;
      members.push_back({property.name, schemaTree(property.schema, depth + 1).rule, !property.isOptional});
    }
    compiled.rule = rules_.rule(*objectExpression(std::move(members), Counts{}));
    return compiled;
  }
  if (const auto* choice = std::get_if<DynamicGenerationSchema::AnyOf>(&node)) {
    std::vector<json> values;
    for (const std::string& text : choice->choices) values.emplace_back(text);
    Compiled compiled = literals(values);
    if (compiled.empty()) refuse("a choice of no values");
    return compiled;
  }
  if (const auto* value = std::get_if<DynamicGenerationSchema::Value>(&node)) {
    Compiled compiled;
    switch (value->type) {
      case ValueType::string:
        compiled.admits.types = stringBit;
        compiled.rule = stringRule();
        return compiled;
      case ValueType::boolean:
        compiled.admits.types = booleanBit;
        compiled.rule = rules_.named("boolean", "\"true\" | \"false\"");
        return compiled;
      case ValueType::double_:
        compiled.admits.types = numberBits;
        compiled.rule = rules_.rule(*numberExpression(std::nullopt, std::nullopt));
        return compiled;
      case ValueType::integer: {
        std::optional<double> minimum;
        std::optional<double> maximum;
        for (const GenerationGuide& guide : value->guides) {
          const auto bound = static_cast<double>(guide.value);
          if (guide.kind == GenerationGuide::Kind::minimum) {
            minimum = minimum ? std::max(*minimum, bound) : bound;
          } else {
            maximum = maximum ? std::min(*maximum, bound) : bound;
          }
        }
        compiled.admits.types = integerBit;
        const std::optional<std::string> range =
            integerExpression(lowerBound(minimum, std::nullopt), upperBound(maximum, std::nullopt));
        if (!range) refuse("an integer range that holds no integer");
        compiled.rule = rules_.rule(*range);
        return compiled;
      }
    }
  }
  const auto& array = std::get<DynamicGenerationSchema::Array>(node);
  const int64_t minimum = std::max<int64_t>(array.minimumElements.value_or(0), 0);
  if (minimum > maximumArrayElements) refuse(concat({"a minimum count above ", std::to_string(maximumArrayElements)}));
  const int64_t maximum = std::min(array.maximumElements.value_or(maximumArrayElements), maximumArrayElements);
  if (minimum > maximum) refuse("an array whose minimum count exceeds its maximum");
  Compiled compiled;
  compiled.admits.types = arrayBit;
  const std::string item = maximum > 0 ? schemaTree(*array.items, depth + 1).rule : std::string();
  compiled.rule = rules_.rule(arrayExpression(item, minimum, maximum));
  return compiled;
}


// Whether `value` may be one of `shape`'s: its type, and for an object the
// required members present and no member a closed object does not name.
bool mayFit(const ordered_json& value, const Shape& shape) {
  unsigned bit = 0;
  switch (value.type()) {
    case ordered_json::value_t::null: bit = nullBit; break;
    case ordered_json::value_t::boolean: bit = booleanBit; break;
    case ordered_json::value_t::string: bit = stringBit; break;
    case ordered_json::value_t::array: bit = arrayBit; break;
    case ordered_json::value_t::object: bit = objectBit; break;
    default: {
      const double number = value.get<double>();
      bit = value.is_number_integer() || value.is_number_unsigned() || std::trunc(number) == number ? integerBit
                                                                                                    : fractionBit;
    }
  }
  if (shape.nothing || !(shape.types & bit)) return false;
  if (!value.is_object()) return true;
  for (const std::string& name : shape.required) {
    if (!value.contains(name)) return false;
  }
  const bool closed = std::any_of(shape.additional.begin(), shape.additional.end(),
                                  [](const Sub& sub) { return sub.schema->is_boolean() && !sub.schema->get<bool>(); });
  if (closed) {
    for (const auto& [name, member] : value.items()) {
      if (!shape.properties.count(name)) return false;
    }
  }
  return true;
}

ordered_json Writer::inOrder(const ordered_json& value, const std::vector<Sub>& schemas, size_t depth) {
  if ((!value.is_object() && !value.is_array()) || depth > maximumSchemaDepth) return value;
  Shape shape;
  for (const Sub& schema : schemas) {
    if (shape.nothing) return value;
    gather(shape, schema);
  }
  // Gathering an alternative may add choices of its own: the list grows.
  for (size_t choice = 0; choice < shape.choices.size() && !shape.nothing; ++choice) {
    const std::vector<Sub> alternatives = shape.choices[choice].second;
    for (const Sub& alternative : alternatives) {
      Shape trial;
      gather(trial, alternative);
      if (mayFit(value, trial)) {
        gather(shape, alternative);
        break;
      }
    }
  }
  if (value.is_array()) {
    ordered_json result = ordered_json::array();
    for (size_t i = 0; i < value.size(); ++i) {
      result.push_back(inOrder(value[i], i < shape.prefix.size() ? shape.prefix[i] : shape.rest, depth + 1));
    }
    return result;
  }
  ordered_json result = ordered_json::object();
  for (const std::string& name : memberOrder(shape)) {
    const auto member = value.find(name);
    if (member == value.end()) continue;
    const auto property = shape.properties.find(name);
    result[name] = inOrder(*member, property == shape.properties.end() ? shape.additional : property->second, depth + 1);
  }
  for (const auto& [name, member] : value.items()) {
    if (!result.contains(name)) result[name] = inOrder(member, shape.additional, depth + 1);
  }
  return result;
}

ordered_json Writer::inTreeOrder(const ordered_json& value, const DynamicGenerationSchema& schema, size_t depth) {
  if (depth > maximumSchemaDepth) return value;
  const DynamicGenerationSchema::Node& node = schema.node();
  if (const auto* array = std::get_if<DynamicGenerationSchema::Array>(&node); array && value.is_array()) {
    ordered_json result = ordered_json::array();
    for (const ordered_json& item : value) result.push_back(inTreeOrder(item, *array->items, depth + 1));
    return result;
  }
  const auto* object = std::get_if<DynamicGenerationSchema::Object>(&node);
  if (!object || !value.is_object()) return value;
  ordered_json result = ordered_json::object();
  for (const DynamicGenerationSchema::Property& property : object->properties) {
    const auto member = value.find(property.name);
    if (member != value.end() && !result.contains(property.name)) {
      result[property.name] = inTreeOrder(*member, property.schema, depth + 1);
    }
  }
  for (const auto& [name, member] : value.items()) {
    if (!result.contains(name)) result[name] = member;
  }
  return result;
}

bool nestedTooDeeply(std::string_view text) {
  for (JsonTextWalk walk(text); walk.next();) {
    if (walk.depth() > deepestText) return true;
  }
  return false;
}

}  // namespace

std::string SchemaGrammar::addSchemaText(std::string_view jsonText) {
  if (nestedTooDeeply(jsonText)) refuse("the text is nested too deeply");
  const json schema = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (schema.is_discarded()) refuse("the text is not JSON");
  const Compiled compiled = Writer(rules_, &schema).schemaText({&schema, {}, &schema}, 0);
  if (compiled.empty()) refuse("a schema that admits no value the grammar can write");
  return compiled.rule;
}

std::string SchemaGrammar::addSchemaTree(const DynamicGenerationSchema& root,
                                         const std::vector<DynamicGenerationSchema>& dependencies) {
  // No node of a tree refers to another by name, so the dependencies add no
  // rule; they must still be named schemas the grammar could express.
  std::set<std::string> names;
  for (const DynamicGenerationSchema& dependency : dependencies) {
    const auto* object = std::get_if<DynamicGenerationSchema::Object>(&dependency.node());
    const auto* choice = std::get_if<DynamicGenerationSchema::AnyOf>(&dependency.node());
    if (!object && !choice) refuse("a dependency that has no name");
    if (!names.insert(object ? object->name : choice->name).second) refuse("two dependencies of one name");
    GbnfRules scratch;
    Writer(scratch, nullptr).schemaTree(dependency, 0);
  }
  return Writer(rules_, nullptr).schemaTree(root, 0).rule;
}

std::string SchemaGrammar::addSchema(const GenerationSchema& schema) {
  if (const auto* decoded = std::get_if<GenerationSchema::DecodedFromJSON>(&schema.source())) {
    return addSchemaText(decoded->text);
  }
  return addSchemaTree(std::get<GenerationSchema::Assembled>(schema.source()).root, {});
}

std::optional<std::string> inGrammarOrder(const GenerationSchema& schema, std::string_view valueText) {
  const ordered_json value = ordered_json::parse(valueText, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  try {
    ordered_json result;
    if (const auto* decoded = std::get_if<GenerationSchema::DecodedFromJSON>(&schema.source())) {
      if (nestedTooDeeply(decoded->text)) return std::nullopt;
      const json document = json::parse(decoded->text, nullptr, /*allow_exceptions=*/false);
      if (document.is_discarded()) return std::nullopt;
      GbnfRules scratch;
      result = Writer(scratch, &document).inOrder(value, {{&document, {}, &document}}, 0);
    } else {
      result = Writer::inTreeOrder(value, std::get<GenerationSchema::Assembled>(schema.source()).root, 0);
    }
    return result.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const GenerationSchemaError&) {
    return std::nullopt;
  }
}

std::string answerGrammar(const GenerationSchema& schema) {
  SchemaGrammar grammar;
  const std::string value = grammar.addSchema(schema);
  return grammar.text(value);
}

}  // namespace platform::lm::llama
