/*
 * Parses a schema text once and then folds the schemas that apply to one value into a single
 * Shape. The constructor checks depth and syntax; gather narrows the caller's shape with each
 * keyword, calls gatherArray and gatherObject, and follows "allOf" and "$ref" by calling itself,
 * while "anyOf" and "oneOf" are only queued for the caller to open. The shapes keep pointers into
 * the parsed document, so it must outlive them. One work counter runs through all gathers of a
 * document and is not reset.
 */
#include "platform/language_model/llama/schema_document.h"

#include <algorithm>
#include <set>

#include "platform/language_model/llama/json_text.h"
#include "platform/language_model/llama/schema_bounds.h"
#include "platform/language_model/llama/string_formats.h"

namespace platform::lm::llama {
namespace {

using json = nlohmann::json;

// Schemas gathered for one grammar, so that no document makes the writer run long.
constexpr size_t maximumGrammarWork = 50000;

json parsedDocument(std::string_view jsonText) {
  for (JsonTextWalk walk(jsonText); walk.next();) {
    if (walk.depth() > deepestText) refuseSchema("the text is nested too deeply");
  }
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into the writer's own refusal.
  json document = json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) refuseSchema("the text is not JSON");
  return document;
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

// No "type" gives nullopt, which leaves the shape's types alone. A list gives the union of its
// names, so ["string", "null"] sets both bits; an empty list is refused.
std::optional<unsigned> typeBits(const json& node) {
  auto type = node.find("type");
  if (type == node.end()) return std::nullopt;
  auto bitOf = [](const json& name) -> unsigned {
    if (!name.is_string()) refuseSchema("a \"type\" that is neither a name nor a list of names");
    static const std::map<std::string, unsigned> known = {
        {"null", nullBit},     {"boolean", booleanBit}, {"integer", integerBit}, {"number", numberBits},
        {"string", stringBit}, {"array", arrayBit},     {"object", objectBit}};
    auto found = known.find(name.get<std::string>());
    if (found == known.end()) refuseSchema(concat({"the unknown type \"", name.get<std::string>(), "\""}));
    return found->second;
  };
  if (!type->is_array()) return bitOf(*type);
  if (type->empty()) refuseSchema("an empty \"type\" list");
  unsigned bits = 0;
  for (const json& name : *type) bits |= bitOf(name);
  return bits;
}

std::optional<double> numberMember(const json& node, const char* key) {
  auto member = node.find(key);
  if (member == node.end()) return std::nullopt;
  if (!member->is_number()) refuseSchema(std::string("a \"") + key + "\" that is not a number");
  return member->get<double>();
}

std::optional<uint64_t> countMember(const json& node, const char* key) {
  auto member = node.find(key);
  if (member == node.end()) return std::nullopt;
  if (!member->is_number() || !isIntegral(*member) || member->get<double>() < 0) {
    refuseSchema(std::string("\"") + key + "\" that is not a count");
  }
  const double number = member->get<double>();
  // Capped because converting a double too large for uint64_t is undefined: 1e30 becomes 10^18,
  // which still fits.
  return number >= 1e18 ? uint64_t{1000000000000000000} : static_cast<uint64_t>(number);
}

// The tighten functions keep the stricter bound and ignore an absent value, so the order in which
// schemas are gathered does not matter: minimums 3 and 5 leave 5, maximums 3 and 5 leave 3.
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

}  // namespace

// references_ is built from root_, so root_ must stay declared before it in the class.
SchemaDocument::SchemaDocument(std::string_view jsonText)
    : root_(parsedDocument(jsonText)), references_(root_), referenceLimit_(maximumReferenceDepth) {
  if (auto dialect = root_.find("$schema"); root_.is_object() && dialect != root_.end() && dialect->is_string()) {
    declaresDraft2020_ = dialect->get<std::string>().find("2020-12") != std::string::npos;
  }
}

// Adds one schema to what the shape already demands; nothing is ever loosened, so calling it again
// with another schema means that both must hold.
void SchemaDocument::gather(Shape& shape, const Sub& schema) {
  if (++work_ > maximumGrammarWork) refuseSchema("a schema too large to write as a grammar");
  const json& node = *schema.schema;
  if (node.is_boolean()) {
    if (!node.get<bool>()) shape.nothing = true;
    return;
  }
  if (!node.is_object()) refuseSchema("a schema that is neither an object nor true or false");
  // Refusals come before any keyword of this schema is gathered. "uniqueItems": false demands
  // nothing and is let through; any other value of it is refused.
  for (const auto& [key, value] : node.items()) {
    if (key == "uniqueItems" && value == false) continue;
    if (key == "uniqueItems" || inexpressibleKeywords().count(key)) refuseSchema(concat({"\"", key, "\""}));
    if (key == "$id" && &node != &root_ && !isPlainName(value)) {
      refuseSchema("an \"$id\" below the root that is not a plain name");
    }
  }
  // Types intersect, so "string" met with "integer" leaves no bit and thus no type.
  if (std::optional<unsigned> bits = typeBits(node)) shape.types &= *bits;

  auto enumeration = node.find("enum");
  auto constant = node.find("const");
  // With both keywords present a value must pass both: "enum" [1, 2, 3] beside "const" 2 leaves
  // [2], and beside "const" 4 an empty list. An empty list is not the same as no list: it admits
  // no literal, whereas an unset one restricts nothing.
  if (enumeration != node.end() || constant != node.end()) {
    std::vector<json> values;
    if (enumeration != node.end()) {
      if (!enumeration->is_array()) refuseSchema("an \"enum\" that is not a list");
      for (const json& value : *enumeration) {
        if (constant == node.end() || value == *constant) values.push_back(value);
      }
    } else {
      values.push_back(*constant);
    }
    // Literals of schemas gathered earlier are intersected with these: [1, 2] and then [2, 3]
    // leave [2]. The earlier list's order and spelling are kept, which matters because the JSON
    // library holds 1 and 1.0 equal.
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
  // The same divisor twice is harmless, but two different ones are refused instead of being merged
  // into a common multiple.
  if (std::optional<double> divisor = numberMember(node, "multipleOf")) {
    if (!(*divisor > 0)) refuseSchema("a \"multipleOf\" that is not above 0");
    if (shape.multipleOf && *shape.multipleOf != *divisor) refuseSchema("two different \"multipleOf\"");
    shape.multipleOf = divisor;
  }

  tightenLow(shape.minLength, countMember(node, "minLength"));
  tightenHigh(shape.maxLength, countMember(node, "maxLength"));
  if (auto format = node.find("format"); format != node.end()) {
    if (!format->is_string()) refuseSchema("a \"format\" that is not a name");
    // A format that checkedFormat does not accept is passed over like an annotation, so it cannot
    // clash with another one.
    if (checkedFormat(format->get<std::string>())) {
      if (shape.format && *shape.format != format->get<std::string>()) refuseSchema("two different \"format\"");
      shape.format = format->get<std::string>();
    }
  }

  // A schema with its own "$id" becomes the resource that references inside it are resolved
  // against; otherwise the enclosing one is handed down.
  const json* resource = node.contains("$id") ? &node : schema.resource;
  gatherArray(shape, node, schema.references, resource);
  gatherObject(shape, node, schema.references, resource);

  // Each keyword adds a group of its own, its flag true for "oneOf". A schema with both keywords
  // therefore queues two groups, and a value must satisfy each of them.
  for (const char* keyword : {"anyOf", "oneOf"}) {
    auto choices = node.find(keyword);
    if (choices == node.end()) continue;
    if (!choices->is_array() || choices->empty()) {
      refuseSchema(concat({"\"", keyword, "\" that is not a non-empty list"}));
    }
    std::vector<Sub> alternatives;
    for (const json& choice : *choices) alternatives.push_back({&choice, schema.references, resource});
    shape.choices.emplace_back(std::string_view(keyword) == "oneOf", std::move(alternatives));
  }
  if (auto all = node.find("allOf"); all != node.end()) {
    if (!all->is_array() || all->empty()) refuseSchema("\"allOf\" that is not a non-empty list");
    for (const json& part : *all) {
      // Once the shape admits nothing, further parts cannot change that, so they are not gathered
      // and cost no work.
      if (shape.nothing) return;
      gather(shape, {&part, schema.references, resource});
    }
  }
  // Keywords beside "$ref" hold as well, since the target is gathered into the same shape. The
  // counts are copied for each path, so two sibling references to one target do not add up; only
  // nesting does. With a limit of 8 the ninth entry on a path is cut: boundedAway tells this from
  // a plain false, and the cut records where the recursion would have gone on.
  if (auto reference = node.find("$ref"); reference != node.end() && !shape.nothing) {
    const auto [target, targetResource] = references_.resolve(*reference, resource);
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

// shape.prefix[i] lists the schemas that position i must pass, and shape.rest those for the
// positions after the prefix. If one schema gives "items" A and the next "prefixItems" [B] with
// "items" C, position 0 must pass A and B, and the rest A and C.
void SchemaDocument::gatherArray(Shape& shape, const json& node, const ReferenceCounts& references,
                                 const json* resource) {
  auto prefix = node.find("prefixItems");
  auto items = node.find("items");
  const std::optional<uint64_t> minItems = countMember(node, "minItems");
  const std::optional<uint64_t> maxItems = countMember(node, "maxItems");
  tightenLow(shape.minItems, minItems);
  tightenHigh(shape.maxItems, maxItems);
  if (minItems || maxItems) shape.arrayConstrained = true;
  // Without positions or items only the counts above apply, so prefix and rest stay as they are.
  if (prefix == node.end() && items == node.end()) return;
  if (items != node.end() && items->is_array()) {
    // The older drafts' tuple: "items" lists the positions and
    // "additionalItems" holds for the rest. Draft 2020-12 has no such form.
    if (prefix != node.end() || declaresDraft2020_) {
      refuseSchema("\"items\" as a list beside \"prefixItems\" or in draft 2020-12");
    }
    prefix = items;
    items = node.find("additionalItems");
  }
  if (prefix != node.end() && (!prefix->is_array() || prefix->empty())) {
    refuseSchema("\"prefixItems\" that is not a non-empty list");
  }
  shape.arrayConstrained = true;
  const size_t given = prefix == node.end() ? 0 : prefix->size();
  // Positions past 257 are dropped, because no array may hold more than 256 elements; a tuple of
  // 1000 schemas costs no more than one of 257. New positions start from what the rest had to pass
  // so far.
  const size_t positions = std::min<size_t>(std::max(shape.prefix.size(), given), maximumArrayElements + 1);
  while (shape.prefix.size() < positions) shape.prefix.push_back(shape.rest);
  for (size_t i = 0; i < positions; ++i) {
    if (i < given) {
      shape.prefix[i].push_back({&(*prefix)[i], references, resource});
    } else if (items != node.end()) {
      shape.prefix[i].push_back({&*items, references, resource});
    }
  }
  // Added last: if rest grew before the new positions copied it, this schema's "items" would also
  // bind the positions its own tuple names.
  if (items != node.end()) shape.rest.push_back({&*items, references, resource});
}

void SchemaDocument::gatherObject(Shape& shape, const json& node, const ReferenceCounts& references,
                                  const json* resource) {
  auto given = node.find("properties");
  auto additional = node.find("additionalProperties");
  if (given != node.end() && !given->is_object()) refuseSchema("\"properties\" that is not an object");
  // Static, so that the reference below stays valid when the schema has no "properties".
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
  // A new name starts with the "additionalProperties" of the schemas gathered before, which is why
  // this schema's own is added only afterwards. If one schema names a, the next names b, and both
  // set "additionalProperties" to false, then a and b each end up held to a false and neither may
  // appear.
  for (const auto& [name, schema] : properties.items()) {
    auto [member, added] = shape.properties.try_emplace(name, shape.additional);
    member->second.push_back({&schema, references, resource});
  }
  if (additional != node.end()) shape.additional.push_back({&*additional, references, resource});

  // A name may be required without being listed in "properties"; repeats are dropped and the first
  // mention fixes the place.
  if (auto list = node.find("required"); list != node.end()) {
    if (!list->is_array()) refuseSchema("\"required\" that is not a list");
    for (const json& name : *list) {
      if (!name.is_string()) refuseSchema("\"required\" holding a non-string");
      if (std::find(shape.required.begin(), shape.required.end(), name.get<std::string>()) == shape.required.end()) {
        shape.required.push_back(name.get<std::string>());
      }
    }
  }
  // The order must cover this schema's own properties. placed is a set, so a repeat cannot stand
  // in for a missing name: for a and b, ["a", "a"] is refused while ["a", "b", "a"] gives a, b.
  // Across schemas, names placed earlier keep their place and new ones follow.
  if (auto order = node.find("x-order"); order != node.end()) {
    if (!order->is_array()) refuseSchema("\"x-order\" that is not a list");
    std::set<std::string> placed;
    for (const json& name : *order) {
      if (!name.is_string() || !properties.contains(name.get<std::string>())) {
        refuseSchema("\"x-order\" naming something that is not a property");
      }
      placed.insert(name.get<std::string>());
      if (std::find(shape.order.begin(), shape.order.end(), name.get<std::string>()) == shape.order.end()) {
        shape.order.push_back(name.get<std::string>());
      }
    }
    if (placed.size() != properties.size()) refuseSchema("\"x-order\" that leaves out a property");
  }
  tightenLow(shape.minProperties, countMember(node, "minProperties"));
  tightenHigh(shape.maxProperties, countMember(node, "maxProperties"));
  // Names for one trigger are united across schemas; an empty list leaves no entry.
  if (auto dependencies = node.find("dependentRequired"); dependencies != node.end()) {
    if (!dependencies->is_object()) refuseSchema("\"dependentRequired\" that is not an object");
    for (const auto& [trigger, names] : dependencies->items()) {
      if (!names.is_array()) refuseSchema("\"dependentRequired\" holding a non-list");
      for (const json& name : names) {
        if (!name.is_string()) refuseSchema("\"dependentRequired\" holding a non-string");
        shape.dependentRequired[trigger].insert(name.get<std::string>());
      }
    }
  }
}

}  // namespace platform::lm::llama
