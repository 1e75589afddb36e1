#include "platform/language_model/llama/tool_convention.h"

#include <nlohmann/json.hpp>
#include <variant>


namespace platform::lm::llama {
namespace {

using json = nlohmann::ordered_json;

std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json treeSchema(const DynamicGenerationSchema& schema) {
  const DynamicGenerationSchema::Node& node = schema.node();
  if (const auto* object = std::get_if<DynamicGenerationSchema::Object>(&node)) {
    json result = {{"type", "object"}, {"title", object->name}};
    if (object->description) result["description"] = *object->description;
    json properties = json::object();
    json required = json::array();
    for (const DynamicGenerationSchema::Property& property : object->properties) {
      if (properties.contains(property.name)) continue;
      json member = treeSchema(property.schema);
      if (property.description) member["description"] = *property.description;
      properties[property.name] = std::move(member);
      if (!property.isOptional) required.push_back(property.name);
    }
    result["properties"] = std::move(properties);
    result["required"] = std::move(required);
    return result;
  }
  if (const auto* choice = std::get_if<DynamicGenerationSchema::AnyOf>(&node)) {
    json result = {{"type", "string"}, {"enum", choice->choices}};
    if (choice->description) result["description"] = *choice->description;
    return result;
  }
  if (const auto* value = std::get_if<DynamicGenerationSchema::Value>(&node)) {
    static const char* const names[] = {"string", "integer", "number", "boolean"};
    json result = {{"type", names[static_cast<int>(value->type)]}};
    for (const GenerationGuide& guide : value->guides) {
      result[guide.kind == GenerationGuide::Kind::minimum ? "minimum" : "maximum"] = guide.value;
    }
    return result;
  }
  const auto& array = std::get<DynamicGenerationSchema::Array>(node);
  json result = {{"type", "array"}, {"items", treeSchema(*array.items)}};
  if (array.minimumElements) result["minItems"] = *array.minimumElements;
  if (array.maximumElements) result["maxItems"] = *array.maximumElements;
  return result;
}

}  // namespace

std::string parametersSchemaText(const GenerationSchema& parameters) {
  if (const auto* decoded = std::get_if<GenerationSchema::DecodedFromJSON>(&parameters.source())) return decoded->text;
  return dumped(treeSchema(std::get<GenerationSchema::Assembled>(parameters.source()).root));
}

}  // namespace platform::lm::llama
