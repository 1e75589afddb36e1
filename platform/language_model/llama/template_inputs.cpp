#include "platform/language_model/llama/template_inputs.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/language_model/llama/tool_convention.h"

namespace platform::lm::llama {
namespace {

using json = nlohmann::ordered_json;

std::string dumped(const json& value, bool asciiOnly = false) {
  return value.dump(-1, ' ', asciiOnly, json::error_handler_t::replace);
}

// Puts every object's "properties" of `schema` in "x-order" order, moving
// the members rather than copying them.
void orderSchema(json& schema) {
  if (schema.is_object()) {
    for (auto& [key, value] : schema.items()) orderSchema(value);
    const auto order = schema.find("x-order");
    const auto properties = schema.find("properties");
    if (order != schema.end() && order->is_array() && properties != schema.end() && properties->is_object()) {
      json sorted = json::object();
      for (const json& name : *order) {
        if (!name.is_string()) continue;
        const std::string& key = name.get_ref<const std::string&>();
        const auto member = properties->find(key);
        if (member != properties->end() && !sorted.contains(key)) sorted[key] = std::move(member.value());
      }
      for (auto& [name, value] : properties->items()) {
        if (!sorted.contains(name)) sorted[name] = std::move(value);
      }
      *properties = std::move(sorted);
    }
  } else if (schema.is_array()) {
    for (json& item : schema) orderSchema(item);
  }
}

// `node` with every reference into its document ("#", "#/...") replaced by
// the schema it names: beside annotations only, the named schema itself with
// those annotations; beside other keywords, as one more "allOf" member.
// std::nullopt for a reference that leads back into itself (no finite
// form), one that leaves the document, or a result past `budget` nodes.
std::optional<json> inlined(const json& node, const json& root, std::vector<std::string>& within, size_t& budget) {
  if (budget == 0) return std::nullopt;
  --budget;
  if (node.is_array()) {
    json result = json::array();
    for (const json& item : node) {
      std::optional<json> done = inlined(item, root, within, budget);
      if (!done) return std::nullopt;
      result.push_back(std::move(*done));
    }
    return result;
  }
  if (!node.is_object()) return node;
  json result = json::object();
  for (const auto& [key, value] : node.items()) {
    if (key == "$defs" || key == "definitions" || key == "$ref") continue;
    if (key == "enum" || key == "const" || key == "default" || key == "examples") {
      result[key] = value;
      continue;
    }
    std::optional<json> done = inlined(value, root, within, budget);
    if (!done) return std::nullopt;
    result[key] = std::move(*done);
  }
  const auto reference = node.find("$ref");
  if (reference == node.end()) return result;
  if (!reference->is_string()) return std::nullopt;
  const std::string text = reference->get<std::string>();
  if (!text.starts_with("#") || std::find(within.begin(), within.end(), text) != within.end()) return std::nullopt;
  const json* target = &root;
  try {
    if (text.size() > 1) target = &root.at(json::json_pointer(text.substr(1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  within.push_back(text);
  std::optional<json> named = inlined(*target, root, within, budget);
  within.pop_back();
  if (!named) return std::nullopt;
  static const std::set<std::string> annotations = {"description", "title", "default", "examples", "$comment"};
  const bool onlyAnnotations = std::all_of(result.items().begin(), result.items().end(),
                                           [](const auto& member) { return annotations.count(member.key()) > 0; });
  if (onlyAnnotations && named->is_object()) {
    for (auto& [key, value] : result.items()) (*named)[key] = std::move(value);
    return named;
  }
  result["allOf"].push_back(std::move(*named));
  return result;
}

// The strings inside a JSON value that are text someone wrote, in a fixed
// order: every string of a call's arguments; in a tool's parameters schema,
// descriptions, titles and the literals of "enum", "const", "default" and
// "examples" (names and keywords stay as they are); `visit` may replace them.
void visitTexts(json& value, bool everyString, const std::function<void(std::string&)>& visit) {
  if (value.is_string()) {
    if (everyString) visit(value.get_ref<std::string&>());
  } else if (value.is_array()) {
    for (json& item : value) visitTexts(item, everyString, visit);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      const bool literal = key == "enum" || key == "const" || key == "default" || key == "examples";
      const bool annotation = (key == "description" || key == "title") && member.is_string();
      visitTexts(member, everyString || literal || annotation, visit);
    }
  }
}

// A tool's parameters and a call's arguments as JSON, when they are.
json parsedOrNull(const std::string& text) { return json::parse(text, nullptr, /*allow_exceptions=*/false); }

}  // namespace

ShownParameters shownParameters(const std::string& text) {
  json schema = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (schema.is_discarded()) return {text, false};
  // Without references or definitions, inlining would copy the schema
  // unchanged; without "x-order", ordering would leave it as it is. A key
  // may be spelled with escapes ("\u0024ref"): then both are done.
  const bool escaped = text.find("\\u") != std::string::npos;
  if (escaped || text.find("$ref") != std::string::npos || text.find("$defs") != std::string::npos ||
      text.find("definitions") != std::string::npos) {
    std::vector<std::string> within;
    size_t budget = 20000;
    if (std::optional<json> whole = inlined(schema, schema, within, budget)) schema = std::move(*whole);
  }
  if (escaped || text.find("x-order") != std::string::npos) orderSchema(schema);
  return {dumped(schema), true};
}

std::vector<std::string> plainTexts(const std::vector<ChatMessage>& messages, const std::vector<common_chat_tool>& tools) {
  std::vector<std::string> texts;
  for (const ChatMessage& message : messages) texts.push_back(message.content);
  for (const common_chat_tool& tool : tools) texts.push_back(tool.description);
  const auto collect = [&](const std::string& text, bool everyString) {
    json value = parsedOrNull(text);
    if (!value.is_discarded()) visitTexts(value, everyString, [&](std::string& inside) { texts.push_back(inside); });
  };
  for (const ChatMessage& message : messages) {
    for (const ChatToolCall& call : message.toolCalls) collect(call.arguments, true);
  }
  for (const common_chat_tool& tool : tools) collect(tool.parameters, false);
  return texts;
}

common_chat_templates_inputs makeInputs(const std::vector<ChatMessage>& messages, std::vector<common_chat_tool> tools,
                                        const std::vector<std::string>& texts, bool openAssistantTurn,
                                        std::chrono::system_clock::time_point now) {
  size_t next = 0;
  common_chat_templates_inputs inputs;
  for (const ChatMessage& message : messages) {
    common_chat_msg converted;
    converted.role = message.role;
    converted.content = texts[next++];
    converted.tool_name = message.toolName;
    converted.tool_call_id = message.toolCallId;
    inputs.messages.push_back(std::move(converted));
  }
  for (common_chat_tool& tool : tools) tool.description = texts[next++];
  const auto substituted = [&](const std::string& text, bool everyString) {
    json value = parsedOrNull(text);
    if (value.is_discarded()) return text;
    bool changed = false;
    visitTexts(value, everyString, [&](std::string& inside) {
      changed = changed || inside != texts[next];
      inside = texts[next++];
    });
    // Unchanged, a text goes to the template exactly as it came.
    return changed ? dumped(value) : text;
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    for (const ChatToolCall& call : messages[i].toolCalls) {
      inputs.messages[i].tool_calls.push_back({call.name, substituted(call.arguments, true), call.id});
    }
  }
  for (common_chat_tool& tool : tools) tool.parameters = substituted(tool.parameters, false);
  inputs.tools = std::move(tools);
  inputs.add_generation_prompt = openAssistantTurn;
  inputs.use_jinja = true;
  inputs.enable_thinking = false;
  inputs.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
  // Answers may call several tools at once; the parser reads every call.
  inputs.parallel_tool_calls = true;
  inputs.now = now;
  return inputs;
}

std::vector<ChatMessage> oneCallPerMessage(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> result;
  for (size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& message = messages[i];
    if (message.role != "assistant" || message.toolCalls.size() < 2) {
      result.push_back(message);
      continue;
    }
    size_t end = i + 1;
    while (end < messages.size() && messages[end].role == "tool") ++end;
    std::vector<bool> placed(end - i - 1, false);
    for (size_t c = 0; c < message.toolCalls.size(); ++c) {
      result.push_back({"assistant", c == 0 ? message.content : std::string(), {message.toolCalls[c]}, {}, {}});
      for (size_t r = i + 1; r < end; ++r) {
        if (!placed[r - i - 1] && messages[r].toolCallId == message.toolCalls[c].id) {
          result.push_back(messages[r]);
          placed[r - i - 1] = true;
          break;
        }
      }
    }
    for (size_t r = i + 1; r < end; ++r) {
      if (!placed[r - i - 1]) result.push_back(messages[r]);
    }
    i = end - 1;
  }
  return result;
}

}  // namespace platform::lm::llama
