#include "platform/language_model/llama/tool_convention.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "platform/language_model/llama/schema_grammar.h"

namespace platform::lm::llama {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view toolsHeading =
    "# Tools\n\n"
    "You may call the functions listed between <tools></tools> below, one JSON object per function, to help "
    "answer the user.\n<tools>\n";
constexpr std::string_view toolsClosing =
    "</tools>\n\n"
    "To call a function, write its name and arguments as one JSON object between <tool_call></tool_call> tags:\n"
    "<tool_call>\n{\"name\": <function-name>, \"arguments\": <arguments-json-object>}\n</tool_call>\n"
    "Each result comes back between <tool_response></tool_response> tags.";
constexpr std::string_view toolResponseOpening = "<tool_response>\n";
constexpr std::string_view toolResponseClosing = "\n</tool_response>";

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

std::string toolsSystemText(const Tools& tools) {
  if (tools.empty()) return {};
  std::string text(toolsHeading);
  for (const auto& tool : tools) {
    // The parameters go in as their own JSON text, unparsed and unchanged.
    text += concat({"{\"type\":\"function\",\"function\":{\"name\":", dumped(json(tool->name())),
                    ",\"description\":", dumped(json(tool->description())),
                    ",\"parameters\":", parametersSchemaText(tool->parameters()), "}}\n"});
  }
  text += toolsClosing;
  return text;
}

std::string systemMessage(const std::string& instructions, const Tools& tools) {
  const std::string toolsText = toolsSystemText(tools);
  if (toolsText.empty()) return instructions;
  if (instructions.empty()) return toolsText;
  return concat({instructions, "\n\n", toolsText});
}

std::string toolCallGrammar(const Tools& tools) {
  SchemaGrammar grammar;
  GbnfRules& rules = grammar.rules();
  const std::string colon = rules.named("colon", "\":\" \" \"?");
  const std::string comma = rules.named("comma", "\",\" \" \"?");
  std::string calls;
  for (const auto& tool : tools) {
    const std::string arguments = grammar.addSchema(tool->parameters());
    const std::string call = rules.rule(concat({gbnfLiteral(dumped(json(tool->name()))), " ", comma, " ",
                                                gbnfLiteral("\"arguments\""), " ", colon, " ", arguments}));
    if (!calls.empty()) calls += " | ";
    calls += call;
  }
  return grammar.text(concat({gbnfLiteral(toolCallOpening), " \"\\n\"? \"{\" ", gbnfLiteral("\"name\""), " ", colon,
                              " (", calls, ") \"}\" \"\\n\"? ", gbnfLiteral(toolCallClosing)}));
}

std::optional<ToolCall> parseToolCall(std::string_view text) {
  if (text.substr(0, toolCallOpening.size()) != toolCallOpening) return std::nullopt;
  const size_t closing = text.rfind(toolCallClosing);
  if (closing == std::string_view::npos || closing < toolCallOpening.size()) return std::nullopt;
  const std::string_view inner = text.substr(toolCallOpening.size(), closing - toolCallOpening.size());
  const json call = json::parse(inner, nullptr, /*allow_exceptions=*/false);
  if (!call.is_object() || !call.contains("name") || !call["name"].is_string() || !call.contains("arguments")) {
    return std::nullopt;
  }
  return ToolCall{call["name"].get<std::string>(), dumped(call["arguments"])};
}

std::string toolCallText(const ToolCall& call) {
  return concat({toolCallOpening, "\n{\"name\": ", dumped(json(call.name)), ", \"arguments\": ", call.arguments, "}\n",
                 toolCallClosing});
}

std::string toolResponseText(const std::string& result) {
  return concat({toolResponseOpening, result, toolResponseClosing});
}

}  // namespace platform::lm::llama
