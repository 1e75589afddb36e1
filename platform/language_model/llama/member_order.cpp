#include "platform/language_model/llama/member_order.h"

#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "platform/language_model/llama/json_value_rules.h"
#include "platform/language_model/llama/schema_bounds.h"
#include "platform/language_model/llama/schema_document.h"
#include "platform/language_model/llama/schema_shape.h"

namespace platform::lm::llama {
namespace {

using ordered_json = nlohmann::ordered_json;

// Whether `value` may be one of `shape`'s: its type, and for an object the
// required members present and no member a closed object does not name.
// REQUIRES: `value` is an object or an array (only those have members to order).
bool mayFit(const ordered_json& value, const Shape& shape) {
  if (shape.nothing || !(shape.types & (value.is_object() ? objectBit : arrayBit))) return false;
  if (!value.is_object()) return true;
  for (const std::string& name : shape.required) {
    if (!value.contains(name)) return false;
  }
  if (closedObject(shape)) {
    for (const auto& [name, member] : value.items()) {
      if (!shape.properties.count(name)) return false;
    }
  }
  return true;
}

// `value` with its objects' members in the order the grammar of `schemas`
// (all of which apply) writes them. Of "anyOf"/"oneOf" alternatives the
// first the value fits decides.
ordered_json inOrder(SchemaDocument& document, const ordered_json& value, const std::vector<Sub>& schemas,
                     size_t depth) {
  if ((!value.is_object() && !value.is_array()) || depth > maximumSchemaDepth) return value;
  Shape shape;
  for (const Sub& schema : schemas) {
    if (shape.nothing) return value;
    document.gather(shape, schema);
  }
  // Gathering an alternative may add choices of its own: the list grows.
  for (size_t choice = 0; choice < shape.choices.size() && !shape.nothing; ++choice) {
    const std::vector<Sub> alternatives = shape.choices[choice].second;
    for (const Sub& alternative : alternatives) {
      Shape trial;
      document.gather(trial, alternative);
      if (mayFit(value, trial)) {
        document.gather(shape, alternative);
        break;
      }
    }
  }
  if (value.is_array()) {
    ordered_json result = ordered_json::array();
    for (size_t i = 0; i < value.size(); ++i) {
      result.push_back(inOrder(document, value[i], i < shape.prefix.size() ? shape.prefix[i] : shape.rest, depth + 1));
    }
    return result;
  }
  ordered_json result = ordered_json::object();
  for (const std::string& name : memberOrder(shape)) {
    const auto member = value.find(name);
    if (member == value.end()) continue;
    const auto property = shape.properties.find(name);
    result[name] =
        inOrder(document, *member, property == shape.properties.end() ? shape.additional : property->second, depth + 1);
  }
  for (const auto& [name, member] : value.items()) {
    if (!result.contains(name)) result[name] = inOrder(document, member, shape.additional, depth + 1);
  }
  return result;
}

// The same for a tree: properties in the order the tree lists them.
ordered_json inTreeOrder(const ordered_json& value, const DynamicGenerationSchema& schema, size_t depth) {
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

}  // namespace

std::optional<std::string> inGrammarOrder(const GenerationSchema& schema, std::string_view valueText) {
  const ordered_json value = ordered_json::parse(valueText, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  try {
    ordered_json result;
    if (const auto* decoded = std::get_if<GenerationSchema::DecodedFromJSON>(&schema.source())) {
      SchemaDocument document(decoded->text);
      result = inOrder(document, value, {document.root()}, 0);
    } else {
      result = inTreeOrder(value, std::get<GenerationSchema::Assembled>(schema.source()).root, 0);
    }
    return result.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const GenerationSchemaError&) {
    return std::nullopt;
  }
}

}  // namespace platform::lm::llama
