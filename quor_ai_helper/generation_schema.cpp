#include "quor_ai_helper/generation_schema.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "quor_ai_helper/property_order.h"
#include "quor_ai_helper/schema_keywords.h"
#include "quor_ai_helper/schema_normalization.h"

namespace bridge {
namespace {

namespace lm = platform::lm;
using Object = JSONValue::Object;

constexpr std::string_view itemNameSuffix = "Item";
// Integer guides keep to the signed 32-bit range, symmetric like the
// normalizer's bounds (so -2147483648 gives no guide either).
constexpr double largestIntegerBound = 2147483647.0;
// 2^63: the first double beyond a signed 64-bit integer.
constexpr double int64Limit = 9223372036854775808.0;

const JSONValue* memberOf(const Object& node, std::string_view key) {
  auto member = node.find(key);
  return member == node.end() ? nullptr : &member->second;
}

std::optional<std::string> descriptionOf(const Object& node) {
  const JSONValue* description = memberOf(node, schemaKeyword::description);
  const std::string* text = description ? description->asString() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

bool isWhole(double number) { return std::isfinite(number) && std::trunc(number) == number; }

std::optional<int64_t> integerBound(const Object& node, std::string_view key) {
  const JSONValue* member = memberOf(node, key);
  const double* number = member ? member->asNumber() : nullptr;
  if (!number || !isWhole(*number) || std::fabs(*number) > largestIntegerBound) return std::nullopt;
  return static_cast<int64_t>(*number);
}

std::optional<int64_t> elementCount(const Object& node, std::string_view key) {
  const JSONValue* member = memberOf(node, key);
  const double* number = member ? member->asNumber() : nullptr;
  if (!number || !isWhole(*number) || *number < -int64Limit || *number >= int64Limit) return std::nullopt;
  return static_cast<int64_t>(*number);
}

std::optional<std::vector<std::string>> stringChoices(const Object& node) {
  const JSONValue* enumeration = memberOf(node, schemaKeyword::enumeration);
  const JSONValue::Array* elements = enumeration ? enumeration->asArray() : nullptr;
  if (!elements) return std::nullopt;
  std::vector<std::string> choices;
  for (const JSONValue& element : *elements) {
    if (const std::string* choice = element.asString()) choices.push_back(*choice);
  }
  if (choices.empty()) return std::nullopt;
  return choices;
}

std::vector<lm::GenerationGuide> integerGuides(const Object& node) {
  std::vector<lm::GenerationGuide> guides;
  if (auto minimum = integerBound(node, schemaKeyword::minimum)) {
    guides.push_back({lm::GenerationGuide::Kind::minimum, *minimum});
  }
  if (auto maximum = integerBound(node, schemaKeyword::maximum)) {
    guides.push_back({lm::GenerationGuide::Kind::maximum, *maximum});
  }
  return guides;
}

lm::DynamicGenerationSchema arraySchema(const std::string& name, const Object& node) {
  static const JSONValue stringItems(Object{{std::string(schemaKeyword::type), JSONValue(schemaKeyword::stringType)}});
  const JSONValue* items = memberOf(node, schemaKeyword::items);
  lm::DynamicGenerationSchema itemSchema =
      dynamicSchema(name + std::string(itemNameSuffix), items ? *items : stringItems);
  return lm::DynamicGenerationSchema::arrayOf(std::move(itemSchema), elementCount(node, schemaKeyword::minItems),
                                              elementCount(node, schemaKeyword::maxItems));
}

std::optional<lm::DynamicGenerationSchema> valueSchema(const std::string& name, const Object& node) {
  const JSONValue* type = memberOf(node, schemaKeyword::type);
  const std::string* typeName = type ? type->asString() : nullptr;
  if (!typeName) return std::nullopt;
  if (*typeName == schemaKeyword::stringType) return lm::DynamicGenerationSchema::value(lm::ValueType::string);
  if (*typeName == schemaKeyword::integerType) {
    return lm::DynamicGenerationSchema::value(lm::ValueType::integer, integerGuides(node));
  }
  if (*typeName == schemaKeyword::numberType) return lm::DynamicGenerationSchema::value(lm::ValueType::double_);
  if (*typeName == schemaKeyword::booleanType) return lm::DynamicGenerationSchema::value(lm::ValueType::boolean);
  if (*typeName == schemaKeyword::arrayType) return arraySchema(name, node);
  return std::nullopt;
}

lm::DynamicGenerationSchema objectSchema(const std::string& name, std::optional<std::string> description,
                                         const Object& node) {
  static const Object noProperties;
  const JSONValue* given = memberOf(node, schemaKeyword::properties);
  const Object* properties = given ? given->asObject() : nullptr;
  if (!properties) properties = &noProperties;

  PropertyOrder order = propertyOrder(memberOf(node, schemaKeyword::required), *properties);
  std::vector<lm::DynamicGenerationSchema::Property> built;
  built.reserve(order.names.size());
  for (size_t position = 0; position < order.names.size(); ++position) {
    const std::string& propertyName = order.names[position];
    const JSONValue& propertySchema = properties->find(propertyName)->second;
    const Object* propertyMembers = propertySchema.asObject();
    built.push_back({propertyName, propertyMembers ? descriptionOf(*propertyMembers) : std::nullopt,
                     dynamicSchema(propertyName, propertySchema), position >= order.requiredCount});
  }
  return lm::DynamicGenerationSchema::object(name, std::move(description), std::move(built));
}

}  // namespace

lm::DynamicGenerationSchema dynamicSchema(const std::string& name, const JSONValue& node) {
  const Object* members = node.asObject();
  if (!members) throw SchemaError::notAnObject(name);
  std::optional<std::string> description = descriptionOf(*members);
  if (auto choices = stringChoices(*members)) {
    return lm::DynamicGenerationSchema::anyOf(name, std::move(description), std::move(*choices));
  }
  if (auto value = valueSchema(name, *members)) return std::move(*value);
  return objectSchema(name, std::move(description), *members);
}

lm::GenerationSchema makeGenerationSchema(lm::LanguageModelPlatform& platform, const std::string& name,
                                          const JSONValue& schema) {
  if (std::optional<std::string> text = normalizeSchema(schema, name).encodedData()) {
    try {
      return platform.decodeSchema(*text);
    } catch (const std::exception&) {
      // A refused document only means the fallback builds the schema instead.
    }
  }
  return platform.assembleSchema(dynamicSchema(name, schema), {});
}

}  // namespace bridge

