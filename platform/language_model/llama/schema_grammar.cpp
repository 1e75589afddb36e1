#include "platform/language_model/llama/schema_grammar.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <variant>

namespace platform::lm::llama {
namespace {

using json = nlohmann::json;

[[noreturn]] void refuse(const std::string& why) {
  throw GenerationSchemaError(concat({"The schema cannot be followed as a grammar: ", why}));
}

// ---- What a rule admits: enough to tell "oneOf" alternatives apart ---------

enum TypeBit : unsigned { nullBit = 1, booleanBit = 2, numberBit = 4, stringBit = 8, arrayBit = 16, objectBit = 32 };

struct Admits {
  unsigned types = 0;
  std::optional<std::set<std::string>> literals;  // when only these values (canonical JSON) pass
  std::map<std::string, std::set<std::string>> requiredLiterals;  // objects: a required member held to literals
  std::set<std::string> requiredNames;
  std::set<std::string> memberNames;
};

struct Compiled {
  std::string rule;
  Admits admits;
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
    for (const std::string& name : a.requiredNames) {
      if (!b.memberNames.count(name)) return true;
    }
    for (const std::string& name : b.requiredNames) {
      if (!a.memberNames.count(name)) return true;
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

unsigned typeBitOf(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return nullBit;
    case json::value_t::boolean: return booleanBit;
    case json::value_t::string: return stringBit;
    case json::value_t::array: return arrayBit;
    case json::value_t::object: return objectBit;
    default: return numberBit;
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

// ---- The writer ---------------------------------------------------------------

class Writer {
 public:
  explicit Writer(GbnfRules& rules) : rules_(rules) {}

  Compiled schemaText(const json& node, size_t depth);
  Compiled schemaTree(const DynamicGenerationSchema& node, size_t depth);

 private:
  // Fixed helper rules, defined when first used.
  std::string stringRule() {
    rules_.named("hex", "[0-9a-fA-F]");
    // No lone surrogate escapes: they would not decode to text.
    rules_.named("escape", R"(["\\/bfnrt] | "u" ([0-9a-cA-Ce-fE-F] hex hex hex | [dD] [0-7] hex hex))");
    rules_.named("char", R"([^"\\\x7F\x00-\x1F] | "\\" escape)");
    return rules_.named("string", concat({"\"\\\"\" char{0,", std::to_string(maximumStringCharacters), "} \"\\\"\""}));
  }
  std::string commaRule() { return rules_.named("comma", "\",\" \" \"?"); }
  std::string colonRule() { return rules_.named("colon", "\":\" \" \"?"); }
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

  std::string integerExpression(std::optional<IntegerBound> lower, std::optional<IntegerBound> upper);
  std::string numberExpression(std::optional<IntegerBound> lower, std::optional<IntegerBound> upper);
  std::vector<std::string> magnitudes(IntegerBound low, IntegerBound high);
  std::string arrayExpression(const std::string& item, int64_t minimum, int64_t maximum);

  struct Member {
    std::string name;
    std::string valueRule;
    bool required;
  };
  std::string objectExpression(const std::vector<Member>& members);

  Compiled literals(const std::vector<json>& values);
  Compiled fromLiterals(const json& node);
  Compiled fromAlternatives(const json& node, size_t depth);
  Compiled fromObject(const json& node, size_t depth);
  Compiled fromArray(const json& node, size_t depth);
  std::optional<double> numberMember(const json& node, const char* key);

  GbnfRules& rules_;
};

std::string Writer::integerExpression(std::optional<IntegerBound> lower, std::optional<IntegerBound> upper) {
  const auto cap = static_cast<int64_t>(largestUnboundedMagnitude());
  int64_t low = lower ? lower->value + (lower->open ? 1 : 0) : 0;
  int64_t high = upper ? upper->value - (upper->open ? 1 : 0) : 0;
  if (!lower) low = std::min(-cap, upper ? high : -cap);
  if (!upper) high = std::max(cap, low);
  if (low > high) refuse("an integer range that holds no integer");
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

std::string Writer::numberExpression(std::optional<IntegerBound> lower, std::optional<IntegerBound> upper) {
  const auto cap = static_cast<int64_t>(largestUnboundedMagnitude());
  IntegerBound low = lower.value_or(IntegerBound{std::min(-cap, upper ? upper->value : -cap), false});
  IntegerBound high = upper.value_or(IntegerBound{std::max(cap, low.value), false});
  if (low.value > high.value || (low.value == high.value && (low.open || high.open))) {
    refuse("a number range that holds no number");
  }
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
  if (alternatives.empty()) refuse("a number range that holds no number");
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

// Members in their order, each optional one free to be left out: F(i) starts
// the object at member i, A(i) goes on after a member was written, so a comma
// comes exactly between two members.
std::string Writer::objectExpression(const std::vector<Member>& members) {
  std::string first;  // F(i+1), empty when nothing can follow
  std::string after;  // A(i+1)
  for (size_t i = members.size(); i-- > 0;) {
    const Member& member = members[i];
    const std::string written =
        joinSequence({gbnfLiteral(compactJSON(json(member.name))), colonRule(), member.valueRule});
    std::string firstBody;
    std::string afterBody;
    if (member.required) {
      firstBody = joinSequence({written, after});
      afterBody = joinSequence({commaRule(), written, after});
    } else {
      const std::string withMember = joinSequence({written, after});
      firstBody = first.empty() ? concat({"(", withMember, ")?"}) : concat({"(", withMember, ") | ", first});
      afterBody = joinSequence({concat({"(", commaRule(), " ", written, ")?"}), after});
    }
    first = rules_.rule(firstBody);
    after = rules_.rule(afterBody);
  }
  return joinSequence({"\"{\"", first, "\"}\""});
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
  if (alternatives.empty()) refuse("a choice of no values");
  compiled.rule = rules_.rule(joinAlternatives(alternatives));
  return compiled;
}

// ---- From JSON Schema text ------------------------------------------------------

// Keywords that constrain a value in ways this writer does not express. Any
// other member the writer does not read is an annotation and changes nothing.
const std::set<std::string>& inexpressibleKeywords() {
  static const std::set<std::string> keywords = {
      "$ref", "$dynamicRef", "$recursiveRef", "allOf", "not", "if", "then", "else", "dependentSchemas",
      "dependentRequired", "dependencies", "prefixItems", "contains", "minContains", "maxContains",
      "unevaluatedItems", "unevaluatedProperties", "patternProperties", "propertyNames", "minProperties",
      "maxProperties", "minLength", "maxLength", "pattern", "format", "multipleOf", "additionalItems",
      "contentEncoding", "contentMediaType", "contentSchema"};
  return keywords;
}

// Keywords beside which "anyOf" or "oneOf" would have to hold as well.
const std::set<std::string>& valueKeywords() {
  static const std::set<std::string> keywords = {
      "type", "properties", "required", "items", "minItems", "maxItems", "minimum", "maximum",
      "exclusiveMinimum", "exclusiveMaximum", "enum", "const", "anyOf", "oneOf", "additionalProperties"};
  return keywords;
}

bool typeAllows(const std::set<std::string>& types, const json& value) {
  switch (value.type()) {
    case json::value_t::null: return types.count("null") > 0;
    case json::value_t::boolean: return types.count("boolean") > 0;
    case json::value_t::string: return types.count("string") > 0;
    case json::value_t::array: return types.count("array") > 0;
    case json::value_t::object: return types.count("object") > 0;
    default: {
      if (types.count("number")) return true;
      const double number = value.get<double>();
      return types.count("integer") && std::trunc(number) == number;
    }
  }
}

std::optional<std::set<std::string>> typeNames(const json& node) {
  static const std::set<std::string> known = {"null", "boolean", "integer", "number", "string", "array", "object"};
  auto type = node.find("type");
  if (type == node.end()) return std::nullopt;
  std::set<std::string> names;
  if (type->is_string()) {
    names.insert(type->get<std::string>());
  } else if (type->is_array()) {
    for (const json& name : *type) {
      if (!name.is_string()) refuse("a \"type\" list holding a non-string");
      names.insert(name.get<std::string>());
    }
  } else {
    refuse("a \"type\" that is neither a name nor a list of names");
  }
  if (names.empty()) refuse("an empty \"type\" list");
  for (const std::string& name : names) {
    if (!known.count(name)) refuse(concat({"the unknown type \"", name, "\""}));
  }
  return names;
}

std::optional<double> Writer::numberMember(const json& node, const char* key) {
  auto member = node.find(key);
  if (member == node.end()) return std::nullopt;
  if (!member->is_number()) refuse(std::string("a \"") + key + "\" that is not a number");
  return member->get<double>();
}

Compiled Writer::fromLiterals(const json& node) {
  std::vector<json> values;
  auto enumeration = node.find("enum");
  auto constant = node.find("const");
  if (enumeration != node.end()) {
    if (!enumeration->is_array()) refuse("an \"enum\" that is not a list");
    for (const json& value : *enumeration) {
      if (constant == node.end() || value == *constant) values.push_back(value);
    }
  } else {
    values.push_back(*constant);
  }
  const std::optional<std::set<std::string>> types = typeNames(node);
  const auto lower = lowerBound(numberMember(node, "minimum"), numberMember(node, "exclusiveMinimum"));
  const auto upper = upperBound(numberMember(node, "maximum"), numberMember(node, "exclusiveMaximum"));
  const bool shapesContent = node.contains("properties") || node.contains("required") || node.contains("items") ||
                             node.contains("minItems") || node.contains("maxItems") ||
                             node.contains("additionalProperties");
  std::vector<json> admitted;
  for (json& value : values) {
    if (types && !typeAllows(*types, value)) continue;
    if ((value.is_object() || value.is_array()) && shapesContent) {
      refuse("a listed object or array beside rules for its content");
    }
    if (value.is_number()) {
      const double number = value.get<double>();
      if (lower && (number < static_cast<double>(lower->value) ||
                    (lower->open && number == static_cast<double>(lower->value)))) {
        continue;
      }
      if (upper && (number > static_cast<double>(upper->value) ||
                    (upper->open && number == static_cast<double>(upper->value)))) {
        continue;
      }
      // A bound moved inward could drop a value the schema allows; that only
      // narrows the choice, which is safe.
    }
    admitted.push_back(std::move(value));
  }
  return literals(admitted);
}

Compiled Writer::fromAlternatives(const json& node, size_t depth) {
  const bool exclusive = node.contains("oneOf");
  if (exclusive && node.contains("anyOf")) refuse("\"anyOf\" and \"oneOf\" together");
  for (const auto& [key, value] : node.items()) {
    if (key != "anyOf" && key != "oneOf" && valueKeywords().count(key)) {
      refuse(concat({"\"", key, "\" beside \"anyOf\" or \"oneOf\""}));
    }
  }
  const json& choices = exclusive ? node["oneOf"] : node["anyOf"];
  if (!choices.is_array() || choices.empty()) refuse("\"anyOf\" or \"oneOf\" that is not a non-empty list");
  std::vector<Compiled> compiled;
  for (const json& choice : choices) compiled.push_back(schemaText(choice, depth + 1));
  if (exclusive) {
    for (size_t i = 0; i < compiled.size(); ++i) {
      for (size_t j = i + 1; j < compiled.size(); ++j) {
        if (!provablyDisjoint(compiled[i].admits, compiled[j].admits)) {
          refuse("\"oneOf\" alternatives that a value might match twice");
        }
      }
    }
  }
  Compiled result;
  std::vector<std::string> alternatives;
  std::set<std::string> seen;
  bool allLiterals = true;
  for (const Compiled& choice : compiled) {
    result.admits.types |= choice.admits.types;
    allLiterals = allLiterals && choice.admits.literals.has_value();
    if (seen.insert(choice.rule).second) alternatives.push_back(choice.rule);
  }
  if (allLiterals) {
    result.admits.literals.emplace();
    for (const Compiled& choice : compiled) result.admits.literals->insert(choice.admits.literals->begin(), choice.admits.literals->end());
  }
  result.rule = rules_.rule(joinAlternatives(alternatives));
  return result;
}

Compiled Writer::fromObject(const json& node, size_t depth) {
  static const json noProperties = json::object();
  auto found = node.find("properties");
  const json& properties = found == node.end() ? noProperties : *found;
  if (!properties.is_object()) refuse("\"properties\" that is not an object");

  std::vector<std::string> required;
  if (auto list = node.find("required"); list != node.end()) {
    if (!list->is_array()) refuse("\"required\" that is not a list");
    for (const json& name : *list) {
      if (!name.is_string()) refuse("\"required\" holding a non-string");
      if (!properties.contains(name.get<std::string>())) {
        refuse(concat({"the required member \"", name.get<std::string>(), "\" that has no schema"}));
      }
      required.push_back(name.get<std::string>());
    }
  }
  std::vector<std::string> order;
  std::set<std::string> placed;
  if (auto given = node.find("x-order"); given != node.end()) {
    if (!given->is_array()) refuse("\"x-order\" that is not a list");
    for (const json& name : *given) {
      if (!name.is_string() || !properties.contains(name.get<std::string>())) {
        refuse("\"x-order\" naming something that is not a property");
      }
      if (placed.insert(name.get<std::string>()).second) order.push_back(name.get<std::string>());
    }
    if (order.size() != properties.size()) refuse("\"x-order\" that leaves out a property");
  } else {
    for (const std::string& name : required) {
      if (placed.insert(name).second) order.push_back(name);
    }
    for (const auto& [name, schema] : properties.items()) {
      if (placed.insert(name).second) order.push_back(name);
    }
  }

  Compiled compiled;
  compiled.admits.types = objectBit;
  const std::set<std::string> requiredSet(required.begin(), required.end());
  std::vector<Member> members;
  for (const std::string& name : order) {
    Compiled value = schemaText(properties[name], depth + 1);
    const bool isRequired = requiredSet.count(name) > 0;
    compiled.admits.memberNames.insert(name);
    if (isRequired) {
      compiled.admits.requiredNames.insert(name);
      if (value.admits.literals) compiled.admits.requiredLiterals[name] = *value.admits.literals;
    }
    members.push_back({name, value.rule, isRequired});
  }
  compiled.rule = objectExpression(members);
  return compiled;
}

Compiled Writer::fromArray(const json& node, size_t depth) {
  auto items = node.find("items");
  if (items == node.end() || !items->is_object()) refuse("an array whose \"items\" is not one schema");
  auto count = [&](const char* key, int64_t absent) {
    auto member = node.find(key);
    if (member == node.end()) return absent;
    if (!member->is_number()) refuse(std::string("\"") + key + "\" that is not a count");
    const double number = member->get<double>();
    if (number < 0 || std::trunc(number) != number) refuse(std::string("\"") + key + "\" that is not a count");
    return number > static_cast<double>(maximumArrayElements) ? maximumArrayElements + 1 : static_cast<int64_t>(number);
  };
  const int64_t minimum = count("minItems", 0);
  const int64_t maximum = std::min(count("maxItems", maximumArrayElements), maximumArrayElements);
  if (minimum > maximumArrayElements) refuse(concat({"\"minItems\" above ", std::to_string(maximumArrayElements)}));
  if (minimum > maximum) refuse("\"minItems\" above \"maxItems\"");
  Compiled compiled;
  compiled.admits.types = arrayBit;
  const Compiled item = maximum > 0 ? schemaText(*items, depth + 1) : Compiled{};
  compiled.rule = arrayExpression(item.rule, minimum, maximum);
  return compiled;
}

Compiled Writer::schemaText(const json& node, size_t depth) {
  if (depth > maximumSchemaDepth) refuse(concat({"schemas nested deeper than ", std::to_string(maximumSchemaDepth)}));
  if (!node.is_object()) refuse("a schema that is not an object");
  for (const auto& [key, value] : node.items()) {
    if (key == "uniqueItems" && value == false) continue;
    if (key == "uniqueItems" || inexpressibleKeywords().count(key)) refuse(concat({"\"", key, "\""}));
  }
  if (node.contains("enum") || node.contains("const")) return fromLiterals(node);
  if (node.contains("anyOf") || node.contains("oneOf")) return fromAlternatives(node, depth);

  std::optional<std::set<std::string>> types = typeNames(node);
  if (!types) {
    // A closed object is what "properties" alone asks for; a schema naming no
    // type at all would admit any value, which the grammar does not write.
    if (!node.contains("properties")) refuse("a schema that names no type");
    types = std::set<std::string>{"object"};
  }
  Compiled result;
  std::vector<std::string> alternatives;
  // In a fixed order, so equal schemas give equal grammars.
  for (const char* type : {"object", "array", "string", "integer", "number", "boolean", "null"}) {
    if (!types->count(type)) continue;
    const std::string name = type;
    if (name == "object" || name == "array") {
      Compiled part = name == "object" ? fromObject(node, depth) : fromArray(node, depth);
      if (types->size() == 1) return part;
      result.admits.types |= part.admits.types;
      alternatives.push_back(part.rule);
      continue;
    }
    const auto lower = lowerBound(numberMember(node, "minimum"), numberMember(node, "exclusiveMinimum"));
    const auto upper = upperBound(numberMember(node, "maximum"), numberMember(node, "exclusiveMaximum"));
    if (name == "string") {
      result.admits.types |= stringBit;
      alternatives.push_back(stringRule());
    } else if (name == "integer") {
      result.admits.types |= numberBit;
      alternatives.push_back(integerExpression(lower, upper));
    } else if (name == "number") {
      result.admits.types |= numberBit;
      alternatives.push_back(numberExpression(lower, upper));
    } else if (name == "boolean") {
      result.admits.types |= booleanBit;
      alternatives.push_back(rules_.named("boolean", "\"true\" | \"false\""));
    } else {
      result.admits.types |= nullBit;
      alternatives.push_back(rules_.named("null", "\"null\""));
    }
  }
  result.rule = rules_.rule(joinAlternatives(alternatives));
  return result;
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
    compiled.rule = rules_.rule(objectExpression(members));
    return compiled;
  }
  if (const auto* choice = std::get_if<DynamicGenerationSchema::AnyOf>(&node)) {
    std::vector<json> values;
    for (const std::string& text : choice->choices) values.emplace_back(text);
    return literals(values);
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
        compiled.admits.types = numberBit;
        compiled.rule = rules_.rule(numberExpression(std::nullopt, std::nullopt));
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
        compiled.admits.types = numberBit;
        compiled.rule = rules_.rule(
            integerExpression(lowerBound(minimum, std::nullopt), upperBound(maximum, std::nullopt)));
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

// Deeper than any schema the writer follows, and shallow enough that the JSON
// library's recursive walks stay well inside a thread's stack.
constexpr size_t deepestText = 512;

bool nestedTooDeeply(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepestText) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string SchemaGrammar::addSchemaText(std::string_view jsonText) {
  if (nestedTooDeeply(jsonText)) refuse("the text is nested too deeply");
  const json schema = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (schema.is_discarded()) refuse("the text is not JSON");
  return Writer(rules_).schemaText(schema, 0).rule;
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
    Writer(scratch).schemaTree(dependency, 0);
  }
  return Writer(rules_).schemaTree(root, 0).rule;
}

std::string SchemaGrammar::addSchema(const GenerationSchema& schema) {
  if (const auto* decoded = std::get_if<GenerationSchema::DecodedFromJSON>(&schema.source())) {
    return addSchemaText(decoded->text);
  }
  return addSchemaTree(std::get<GenerationSchema::Assembled>(schema.source()).root, {});
}

std::string answerGrammar(const GenerationSchema& schema) {
  SchemaGrammar grammar;
  const std::string value = grammar.addSchema(schema);
  return grammar.text(value);
}

}  // namespace platform::lm::llama
