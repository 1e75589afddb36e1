// The meet of every schema that applies to one value, as the writer reads a
// JSON Schema document: keyword values gathered through "$ref" and "allOf"
// (bounds intersected, member schemas listed), so that neither needs a
// grammar of its own; and the order an object's members are written in.
// Filled by SchemaDocument::gather; read by the writer, the admits and the
// member-order walk. Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/language_model/llama/json_value_rules.h"

namespace platform::lm::llama {

// How often each referenced location was entered on the way to a schema: a
// reference entered more than maximumReferenceDepth times on one path admits
// nothing, which turns recursion into finitely many rules.
using ReferenceCounts = std::map<const nlohmann::json*, size_t>;

// One schema of the document, with the references followed to reach it.
struct Sub {
  const nlohmann::json* schema;
  ReferenceCounts references;
  const nlohmann::json* resource;  // the schema resource "#" names here: the root, or the nearest "$id"
};

// Lists of Sub are conjunctions: an empty list admits every value.
struct Shape {
  bool nothing = false;
  bool boundedAway = false;  // nothing only because a recursion was cut at its bound
  std::vector<Sub> cut;      // the references cut there
  unsigned types = everyType;
  std::optional<std::vector<nlohmann::json>> literals;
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
std::vector<std::string> memberOrder(const Shape& shape);

// Whether the schemas of additional members include a "false": only the
// members "properties" names may appear.
bool closedObject(const Shape& shape);

}  // namespace platform::lm::llama
