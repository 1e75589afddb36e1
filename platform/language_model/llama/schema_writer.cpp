/*
 * Turns lists of schemas into grammar rules. meet gathers a list into one Shape and fromShape
 * writes it: choices are expanded first, then listed literals, and otherwise one alternative is
 * written per type the shape still allows. Array and object parts call meet again one level
 * deeper, so results are kept in meets_ by schemas, references and depth. Beside its rule, a
 * Compiled carries admits, a summary of what the schema accepts; fromChoice uses it to prove
 * "oneOf" alternatives apart, even for those whose rule is empty.
 */
#include "platform/language_model/llama/schema_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include "platform/language_model/llama/object_rule.h"
#include "platform/language_model/llama/schema_bounds.h"
#include "platform/language_model/llama/string_formats.h"
#include "platform/language_model/llama/utf8.h"

namespace platform::lm::llama {
namespace {

using json = nlohmann::json;

// Equal keys for the same schemas reached the same way at the same depth.
std::string meetKey(const std::vector<Sub>& schemas, size_t depth) {
  // Nodes are told apart by address, not content. Depth and reference counts belong in the key
  // because both decide where a recursion is cut, and so which rule comes out.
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

}  // namespace

Compiled SchemaWriter::meet(const std::vector<Sub>& schemas, size_t depth) {
  if (schemas.empty()) {
    Compiled any;
    // Inside an array or object: any-value-N holds N + 1 levels of nesting.
    any.rule = values_.anyValue(maximumAnyValueDepth - 2);
    any.admits.types = everyType;
    return any;
  }
  if (depth > maximumSchemaDepth) {
    // Deep inside a recursion the depth bound ends it like the reference bound.
    for (const Sub& schema : schemas) {
      for (const auto& [location, count] : schema.references) {
        if (count > 1) {
          // The empty rule makes callers drop the value, while the type bits make objectPart count
          // additional members as open rather than forbidden.
          Compiled unknown;
          unknown.admits.types = everyType;
          return unknown;
        }
      }
    }
    refuseNestingTooDeep();
  }
  const std::string key = meetKey(schemas, depth);
  if (auto known = meets_.find(key); known != meets_.end()) return known->second;
  Shape shape;
  for (const Sub& schema : schemas) {
    if (shape.nothing) break;
    document_.gather(shape, schema);
  }
  // Nested calls to meet use a greater depth and so another key, which means this entry cannot be
  // asked for before it is stored.
  Compiled compiled = fromShape(std::move(shape), depth);
  meets_.emplace(key, compiled);
  return compiled;
}

Compiled SchemaWriter::fromShape(Shape shape, size_t depth) {
  if (shape.nothing) {
    // A bound that cut a recursion short says nothing about what the schema
    // itself admits, which "oneOf" must know: that is read from the
    // keywords of the references cut, followed a little further.
    Compiled none;
    if (shape.boundedAway) {
      // The copy keeps the keywords gathered before the cut. With flags and list cleared, the cut
      // references can be gathered into it under twice the usual limit, which is put back
      // afterwards for later schemas. Only admits is filled from this; the rule stays empty.
      Shape again = shape;
      again.nothing = again.boundedAway = false;
      again.cut.clear();
      document_.setReferenceLimit(2 * maximumReferenceDepth);
      for (const Sub& reference : shape.cut) {
        if (!again.nothing) document_.gather(again, reference);
      }
      none.admits = admitsOf(document_, std::move(again), 0);
      document_.setReferenceLimit(maximumReferenceDepth);
    }
    return none;
  }
  // Choices go before literals because a branch may add literals or bounds of its own;
  // fromLiterals must see the whole meet.
  if (!shape.choices.empty()) return fromChoice(std::move(shape), depth);
  if (shape.literals) return fromLiterals(shape);

  Compiled result;
  result.admits.types = shape.types;
  std::vector<std::string> alternatives;
  // In a fixed order, so equal schemas give equal grammars.
  if (std::optional<Compiled> object = objectPart(shape, depth)) {
    // The finer object summary holds only when objects are the sole type. For a shape of objects
    // or texts it would leave out the texts, so just the type bits are kept.
    if (shape.types == objectBit) result.admits = object->admits;
    if (!object->empty()) alternatives.push_back(object->rule);
  }
  if (std::optional<std::string> array = arrayPart(shape, depth)) alternatives.push_back(*array);
  if (std::optional<std::string> text = stringPart(shape)) alternatives.push_back(*text);
  if (std::optional<std::string> number = numberPart(shape)) alternatives.push_back(*number);
  if (shape.types & booleanBit) alternatives.push_back(values_.boolean());
  if (shape.types & nullBit) alternatives.push_back(values_.null());
  if (!alternatives.empty()) result.rule = values_.rule(joinAlternatives(alternatives));
  return result;
}

// The last "anyOf"/"oneOf" of `shape` as a choice: each alternative met with
// the rest of the shape (which may hold further choices).
Compiled SchemaWriter::fromChoice(Shape shape, size_t depth) {
  // Each choice expanded goes one level deeper without passing through meet, so the depth is
  // checked here too.
  if (depth > maximumSchemaDepth) refuseNestingTooDeep();
  auto [exclusive, alternatives] = std::move(shape.choices.back());
  shape.choices.pop_back();
  std::vector<Compiled> parts;
  for (const Sub& alternative : alternatives) {
    // Every branch starts from its own copy, remaining choices included, so choices multiply: an
    // "anyOf" of two beside one of three gives six branches.
    Shape branch = shape;
    document_.gather(branch, alternative);
    parts.push_back(fromShape(std::move(branch), depth + 1));
  }
  if (exclusive) {
    // Parts with an empty rule are compared too, since a branch cut at a bound may still admit
    // values that the grammar does not write.
    for (size_t i = 0; i < parts.size(); ++i) {
      for (size_t j = i + 1; j < parts.size(); ++j) {
        if (!provablyDisjoint(parts[i].admits, parts[j].admits)) {
          refuseSchema("\"oneOf\" alternatives that a value might match twice");
        }
      }
    }
  }
  Compiled result;
  std::vector<std::string> rules;
  bool allLiterals = true;
  // Types are joined from all parts, but literals only from those with a rule. One written part
  // without a literal list leaves the whole result without one, as the list would be incomplete.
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
  result.rule = rules.size() == 1 ? rules.front() : values_.rule(joinAlternatives(rules));
  return result;
}

Compiled SchemaWriter::fromLiterals(const Shape& shape) {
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
        // The remainder of binary fractions is not exact: std::fmod(0.3, 0.1) is close to 0.1
        // instead of 0. With whole divisors, a listed 4 is dropped beside 3 and a 6 stays.
        if (std::trunc(*shape.multipleOf) != *shape.multipleOf) {
          refuseSchema("listed numbers beside a fractional \"multipleOf\"");
        }
        if (std::fmod(number, *shape.multipleOf) != 0) continue;
      }
    } else if (value.is_string()) {
      // Lengths count code points, not bytes: "é" has length 1 though it takes two bytes in UTF-8.
      const size_t length = codePointCount(value.get<std::string>());
      if (length < shape.minLength || (shape.maxLength && length > *shape.maxLength)) continue;
      if (shape.format) refuseSchema("listed texts beside a checked \"format\"");
    } else if ((value.is_array() && shape.arrayConstrained) || (value.is_object() && shape.objectConstrained)) {
      refuseSchema("a listed object or array beside rules for its content");
    }
    admitted.push_back(value);
  }
  Compiled compiled;
  compiled.admits = literalAdmits(admitted);
  compiled.rule = values_.literals(admitted);
  return compiled;
}

std::optional<std::string> SchemaWriter::numberPart(const Shape& shape) {
  unsigned bits = shape.types & numberBits;
  if (!(bits & integerBit)) return std::nullopt;
  const auto lower = lowerBound(shape.minimum, shape.exclusiveMinimum);
  const auto upper = upperBound(shape.maximum, shape.exclusiveMaximum);
  // A "multipleOf" of 1 says the same as integers only, so it shares their rule even where the
  // type is "number".
  if (!shape.multipleOf || *shape.multipleOf == 1) {
    return bits == integerBit || shape.multipleOf ? values_.integers(lower, upper) : values_.numbers(lower, upper);
  }
  // Only integers are multiples of an integer.
  return values_.multiples(*shape.multipleOf, lower, upper);
}

std::optional<std::string> SchemaWriter::stringPart(const Shape& shape) {
  if (!(shape.types & stringBit)) return std::nullopt;
  const uint64_t shortest = shape.minLength;
  if (shape.maxLength && *shape.maxLength < shortest) return std::nullopt;
  if (shape.format) {
    // The pointer is used unchecked, so shape.format must name a format that checkedFormat knows.
    const CheckedFormat& format = *checkedFormat(*shape.format);
    // For a format of 20 to 30 characters, a minimum of 10 changes nothing, 31 leaves no value,
    // and 25 would cut into it and is refused.
    const bool within = shortest <= format.shortest && (!shape.maxLength || *shape.maxLength >= format.longest);
    const bool apart = shortest > format.longest || (shape.maxLength && *shape.maxLength < format.shortest);
    if (apart) return std::nullopt;
    if (!within) refuseSchema(concat({"string lengths beside the format \"", format.name, "\" that cut into it"}));
    return concat({"\"\\\"\" ", formatRule(values_.table(), format.name), " \"\\\"\""});
  }
  return values_.strings(shortest, shape.maxLength);
}

std::optional<std::string> SchemaWriter::arrayPart(const Shape& shape, size_t depth) {
  if (!(shape.types & arrayBit)) return std::nullopt;
  // A minimum beyond the limit cannot be met, so it is refused; a larger "maxItems" is merely
  // lowered to the limit, which admits less.
  if (shape.minItems > static_cast<uint64_t>(maximumArrayElements)) {
    refuseSchema(concat({"\"minItems\" above ", std::to_string(maximumArrayElements)}));
  }
  const auto minimum = static_cast<int64_t>(shape.minItems);
  int64_t maximum = shape.maxItems ? static_cast<int64_t>(std::min<uint64_t>(*shape.maxItems, maximumArrayElements))
                                   : maximumArrayElements;
  std::vector<std::string> positions;
  for (const std::vector<Sub>& position : shape.prefix) {
    if (static_cast<int64_t>(positions.size()) >= maximum) break;
    const Compiled element = meet(position, depth + 1);
    // A position that admits no value ends the array before it: with the second of three positions
    // "false", at most one element is written.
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
  if (fixed == 0) return values_.array(rest, minimum, maximum);
  // After the fixed positions, the rest repeats; each fixed position is
  // optional from the minimum on.
  std::string tail;
  // With two fixed positions, "minItems" 3 and "maxItems" 5, the rest repeats {1,3}.
  if (maximum > fixed) {
    tail = concat({values_.rule(values_.comma() + " " + rest), "{", std::to_string(std::max<int64_t>(minimum - fixed, 0)),
                   ",", std::to_string(maximum - fixed), "}"});
  }
  // Built from the last position back, so that an optional one encloses everything after it and no
  // gap can arise. With positions a, b and a minimum of 1, b and its tail become optional, while a
  // stays required.
  for (int64_t i = fixed; i-- > 0;) {
    const std::string sequence = joinSequence({i > 0 ? values_.comma() : std::string(), positions[i], tail});
    tail = values_.rule(i < minimum ? sequence : concat({"(", sequence, ")?"}));
  }
  return joinSequence({"\"[\"", tail, "\"]\""});
}

std::optional<Compiled> SchemaWriter::objectPart(const Shape& shape, size_t depth) {
  if (!(shape.types & objectBit)) return std::nullopt;
  Compiled compiled;
  compiled.admits.types = objectBit;
  const Compiled extra = meet(shape.additional, depth + 1);
  // No rule and no type bits means additional members are forbidden; bits without a rule mean they
  // exist but cannot be written here.
  const bool open = !extra.empty() || extra.admits.types != 0;
  const bool counted = shape.minProperties > 0 || shape.maxProperties || !shape.dependentRequired.empty();
  if (!extra.empty() && shape.properties.empty() && shape.required.empty() && !counted) {
    // Members of any name, each held to the schema of additional members.
    compiled.rule = values_.rule(anyMembersExpression(values_, extra.rule));
    return compiled;
  }
  // Otherwise only the members the schema names are written: an object of an
  // open schema with no other members passes it too.
  compiled.admits.closedObject = !open;
  const std::set<std::string> required(shape.required.begin(), shape.required.end());
  std::vector<ObjectMember> members;
  for (const std::string& name : memberOrder(shape)) {
    auto property = shape.properties.find(name);
    const bool isRequired = required.count(name) > 0;
    compiled.admits.memberNames.insert(name);
    // A name that is required but not described takes the schema of additional members, so it
    // makes the object impossible where those are forbidden.
    const Compiled value = property == shape.properties.end() ? extra : meet(property->second, depth + 1);
    if (isRequired) {
      compiled.admits.requiredNames.insert(name);
      // Listed values of a required member can tell "oneOf" alternatives apart, such as a "kind"
      // that is "a" in one and "b" in the other.
      if (value.admits.literals) compiled.admits.requiredLiterals[name] = *value.admits.literals;
    }
    // An optional member without a value is just not written. A required one leaves the whole
    // object without a rule, yet the admits gathered so far are still returned.
    if (value.empty()) {
      if (isRequired) return compiled;
      continue;
    }
    members.push_back({name, value.rule, isRequired});
  }
  MemberCounts counts{shape.minProperties, shape.maxProperties, shape.dependentRequired};
  // When no expression satisfies the member counts, the rule stays empty and fromShape leaves
  // objects out of its alternatives.
  if (std::optional<std::string> expression = objectExpression(values_, std::move(members), counts)) {
    compiled.rule = values_.rule(*expression);
  }
  return compiled;
}

}  // namespace platform::lm::llama
