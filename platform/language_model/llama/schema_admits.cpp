/*
 * Judges whether two alternatives could share a value by comparing a summary of each.
 * literalAdmits and admitsOf build the summaries, admitsOf calling itself for each alternative of
 * an open choice; provablyDisjoint compares two of them. A summary may admit too much but not too
 * little, so what cannot be settled widens it and the answer falls back to false.
 */
#include "platform/language_model/llama/schema_admits.h"

#include <utility>

#include "platform/language_model/llama/json_value_rules.h"
#include "platform/language_model/llama/schema_bounds.h"

namespace platform::lm::llama {
namespace {

bool setsDisjoint(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const std::string& value : a) {
    if (b.count(value)) return false;
  }
  return true;
}

}  // namespace

bool provablyDisjoint(const Admits& a, const Admits& b) {
  if ((a.types & b.types) == 0) return true;
  if (a.literals && b.literals) return setsDisjoint(*a.literals, *b.literals);
  // Both must be objects and nothing else: if each also allowed null, null would pass both
  // whatever their members. A required "kind" held to "a" on one side and to "b" on the other then
  // settles it.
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

Admits literalAdmits(const std::vector<nlohmann::json>& values) {
  Admits admits;
  admits.literals.emplace();
  for (const nlohmann::json& value : values) {
    admits.types |= typeBitOf(value);
    admits.literals->insert(canonicalLiteral(value));
  }
  return admits;
}

Admits admitsOf(SchemaDocument& document, Shape shape, size_t level) {
  Admits admits;
  // A shape cut short by the reference limit or by depth counts as admitting every type, for more
  // could follow there; a plain false admits none.
  if (shape.nothing || level > maximumSchemaDepth) {
    admits.types = shape.boundedAway || level > maximumSchemaDepth ? unsigned{everyType} : 0u;
    return admits;
  }
  if (!shape.choices.empty()) {
    auto [exclusive, alternatives] = std::move(shape.choices.back());
    // Removed before the branches copy the shape, so each recursion has this group behind it:
    // groups of 2 and 3 alternatives end in 6 shapes.
    shape.choices.pop_back();
    bool allLiterals = true;
    admits.literals.emplace();
    for (const Sub& alternative : alternatives) {
      Shape branch = shape;
      document.gather(branch, alternative);
      const Admits part = admitsOf(document, std::move(branch), level + 1);
      admits.types |= part.types;
      allLiterals = allLiterals && part.literals.has_value();
      if (part.literals) admits.literals->insert(part.literals->begin(), part.literals->end());
    }
    // One branch without a literal list leaves the union open.
    if (!allLiterals) admits.literals.reset();
    return admits;
  }
  if (shape.literals) {
    std::vector<nlohmann::json> typed;
    for (const nlohmann::json& value : *shape.literals) {
      if (shape.types & typeBitOf(value)) typed.push_back(value);
    }
    return literalAdmits(typed);
  }
  admits.types = shape.types;
  if (shape.types != objectBit) return admits;
  admits.requiredNames.insert(shape.required.begin(), shape.required.end());
  for (const auto& [name, schemas] : shape.properties) admits.memberNames.insert(name);
  admits.closedObject = closedObject(shape);
  for (const std::string& name : shape.required) {
    auto property = shape.properties.find(name);
    if (property == shape.properties.end()) continue;
    Shape member;
    for (const Sub& schema : property->second) {
      if (!member.nothing) document.gather(member, schema);
    }
    // Skipping a member only loses a possible proof of disjointness.
    if (member.nothing || !member.choices.empty() || !member.literals) continue;
    std::set<std::string> values;
    for (const nlohmann::json& value : *member.literals) values.insert(canonicalLiteral(value));
    admits.requiredLiterals[name] = std::move(values);
  }
  return admits;
}

}  // namespace platform::lm::llama
