#include "platform/language_model/llama/chat_format.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "chat.h"
#include "common.h"
#include "llama-chat.h"
#include "llama-vocab.h"
#include "platform/language_model/llama/call_grammar.h"
#include "platform/language_model/llama/json_text.h"
#include "platform/language_model/llama/llama_runtime.h"
#include "platform/language_model/llama/plain_text.h"
#include "platform/language_model/llama/tool_convention.h"

namespace platform::lm::llama {

using json = nlohmann::ordered_json;

// The chat layer's result for one rendering, kept for reading its answer.
class AnswerFormat {
 public:
  common_chat_params params;
  common_chat_parser_params parserParams;
  Tools tools;
  std::set<std::string> spelledMarkup;  // control tokens' texts the parser reads
  std::set<std::string> markup;         // the above and the texts that open a call

  // Made when first asked for: only an answer that can call a tool needs it.
  const CallGrammar& calls() const {
    std::call_once(callsMade_, [&] { calls_ = callGrammarOf(params, tools); });
    return calls_;
  }

 private:
  mutable std::once_flag callsMade_;
  mutable CallGrammar calls_;
};

struct ChatFormat::Templates {
  // Null when the Jinja engine refuses the template: the legacy built-in
  // formats then render it from its source.
  common_chat_templates_ptr jinja;
  std::string source;
  bool hasTemplate = false;
  // Whether the template writes tool definitions into the prompt at all.
  bool showsTools = false;
  // Whether one assistant message may hold several calls.
  bool severalCallsPerMessage = false;
};

namespace {

OtherError cannotRender(const std::string& why) {
  return OtherError("the model's chat template cannot render this conversation: " + why);
}

std::string dumped(const json& value, bool asciiOnly = false) {
  return value.dump(-1, ' ', asciiOnly, json::error_handler_t::replace);
}

// The tool's parameters as the template shows them: the schema text with
// every object's "properties" in "x-order" order.
json orderedSchema(json schema) {
  if (schema.is_object()) {
    for (auto& [key, value] : schema.items()) value = orderedSchema(std::move(value));
    const auto order = schema.find("x-order");
    const auto properties = schema.find("properties");
    if (order != schema.end() && order->is_array() && properties != schema.end() && properties->is_object()) {
      json sorted = json::object();
      for (const json& name : *order) {
        if (name.is_string() && properties->contains(name.get<std::string>())) {
          sorted[name.get<std::string>()] = (*properties)[name.get<std::string>()];
        }
      }
      for (auto& [name, value] : properties->items()) {
        if (!sorted.contains(name)) sorted[name] = value;
      }
      *properties = std::move(sorted);
    }
  } else if (schema.is_array()) {
    for (json& item : schema) item = orderedSchema(std::move(item));
  }
  return schema;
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

// The tool's parameters as the template shows them: the schema text with its
// references inlined where that is finite (templates show no "$ref"), and
// every object's "properties" in "x-order" order.
std::string toolParameters(const Tool& tool) {
  const std::string text = parametersSchemaText(tool.parameters());
  json schema = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (schema.is_discarded()) return text;
  std::vector<std::string> within;
  size_t budget = 20000;
  if (std::optional<json> whole = inlined(schema, schema, within, budget)) schema = std::move(*whole);
  return dumped(orderedSchema(std::move(schema)));
}

// The strings inside a JSON value that are text someone wrote, in a fixed
// order: every string of a call's arguments; in a tool's parameters schema,
// descriptions, titles and the literals of "enum", "const", "default" and
// "examples" (names and keywords stay as they are). `substitute`, when given,
// replaces them in that same order.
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

// The texts that are plain text in a rendering, in this order: the messages'
// contents, the tools' descriptions, the texts inside each call's arguments,
// the texts inside each tool's parameters.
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

// The same conversation with `texts` (in plainTexts' order) in place of its own.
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

// The conversation with an assistant message of several calls written as
// one message per call, each followed by its result, for templates that
// take one call per message.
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

std::string legacyRender(const std::string& source, const std::vector<ChatMessage>& messages,
                         const std::vector<std::string>& texts, bool openAssistantTurn) {
  if (llm_chat_detect_template(source) == LLM_CHAT_TEMPLATE_UNKNOWN) {
    throw cannotRender("neither its Jinja engine nor its built-in formats know the template");
  }
  std::vector<llama_chat_message> chat;
  size_t bytes = 256;
  for (size_t i = 0; i < messages.size(); ++i) {
    chat.push_back({messages[i].role.c_str(), texts[i].c_str()});
    bytes += texts[i].size() * 2;
  }
  std::string rendered(bytes, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (rendered.size() > INT32_MAX) throw std::length_error("the conversation is too long to render");
    const int32_t length = llama_chat_apply_template(source.c_str(), chat.data(), chat.size(), openAssistantTurn,
                                                     rendered.data(), static_cast<int32_t>(rendered.size()));
    if (length < 0) throw cannotRender("its built-in format refuses it");
    if (static_cast<size_t>(length) <= rendered.size()) {
      rendered.resize(static_cast<size_t>(length));
      return rendered;
    }
    rendered.assign(static_cast<size_t>(length), '\0');
  }
  throw cannotRender("its built-in format refuses it");
}

// What the template can do with tools, found by rendering: whether tool
// definitions change its prompt at all, and whether one message may hold
// several calls.
void learnAbilities(ChatFormat::Templates& templates) {
  if (!templates.jinja) return;
  try {
    common_chat_templates_inputs inputs;
    common_chat_msg user;
    user.role = "user";
    user.content = "Hello.";
    inputs.messages = {user};
    inputs.enable_thinking = false;
    inputs.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    inputs.now = std::chrono::system_clock::time_point();
    const std::string without = common_chat_templates_apply(templates.jinja.get(), inputs).prompt;
    inputs.tools = {{"look_up", "Looks a word up.",
                     R"({"type":"object","properties":{"word":{"type":"string"}},"required":["word"]})"}};
    templates.showsTools = common_chat_templates_apply(templates.jinja.get(), inputs).prompt != without;
  } catch (const std::exception&) {
    templates.showsTools = false;
  }
  const auto caps = common_chat_templates_get_caps(templates.jinja.get());
  const auto several = caps.find("supports_parallel_tool_calls");
  templates.severalCallsPerMessage = several != caps.end() && several->second;
}

// The chat layer's reading of answers in the <tool_call> convention, for the
// tools described in the system message: its parser, call grammar and
// markup replace those of the model's template, which has none.
void readsDescribedCalls(AnswerFormat& answer, const std::vector<common_chat_tool>& tools,
                         std::chrono::system_clock::time_point now) {
  static const common_chat_templates_ptr convention =
      common_chat_templates_init(nullptr, kToolCallConventionTemplate, "", "");
  const common_chat_params conventional = common_chat_templates_apply(
      convention.get(), makeInputs({{"user", "Hello.", {}, {}, {}}}, tools, plainTexts({{"user", "Hello.", {}, {}, {}}}, tools),
                                   /*openAssistantTurn=*/true, now));
  common_chat_params& params = answer.params;
  params.format = conventional.format;
  params.parser = conventional.parser;
  params.grammar = conventional.grammar;
  params.grammar_lazy = conventional.grammar_lazy;
  params.grammar_triggers = conventional.grammar_triggers;
  params.generation_prompt = conventional.generation_prompt;
  for (const std::string& token : conventional.preserved_tokens) params.preserved_tokens.push_back(token);
  for (const std::string& stop : conventional.additional_stops) params.additional_stops.push_back(stop);
}

// A name for the format as people know it, from the markup the template writes.
std::string formatName(const std::string& source) {
  struct Family {
    std::vector<std::string_view> marks;
    std::string_view name;
  };
  static const Family families[] = {
      {{"<|channel|>"}, "GPT-OSS (harmony channels)"},
      {{"<|start_header_id|>"}, "Llama 3.x"},
      {{"[TOOL_CALLS]", "[SYSTEM_PROMPT]"}, "Mistral (system prompt)"},
      {{"[TOOL_CALLS]"}, "Mistral"},
      {{"[INST]"}, "Mistral / Llama 2"},
      {{"<|turn>"}, "Gemma 4"},
      {{"<start_of_turn>"}, "Gemma"},
      {{"<think>", "<|im_start|>"}, "Qwen3 (ChatML, thinking)"},
      {{"<tool_call>", "<|im_start|>"}, "Qwen (ChatML, <tool_call>)"},
      {{"<|im_start|>"}, "ChatML"},
      {{"<｜Assistant｜>"}, "DeepSeek"},
      {{"<|assistant|>", "<|end|>"}, "Phi 3"},
      {{"<|START_OF_TURN_TOKEN|>"}, "Command R"},
      {{"<|start_of_role|>"}, "Granite"},
      {{">>>all"}, "Functionary"},
  };
  for (const Family& family : families) {
    if (std::all_of(family.marks.begin(), family.marks.end(),
                    [&](std::string_view mark) { return source.find(mark) != std::string::npos; })) {
      return std::string(family.name);
    }
  }
  return "the model's own template";
}

}  // namespace

std::string RenderedChat::text() const {
  std::string text;
  for (const ChatSegment& segment : segments) text += segment.text;
  return text;
}

ChatFormat::ChatFormat(std::unique_ptr<Templates> templates)
    : templates_(std::move(templates)), now_([] { return std::chrono::system_clock::now(); }) {}

ChatFormat::~ChatFormat() = default;

std::shared_ptr<const ChatFormat> ChatFormat::forModel(const llama_model* model) {
  ensureLlamaRuntime();
  auto templates = std::make_unique<Templates>();
  const char* source = llama_model_chat_template(model, nullptr);
  templates->hasTemplate = source != nullptr && *source != '\0';
  templates->source = templates->hasTemplate ? std::string(source) : std::string("chatml");
  try {
    // The chat layer reads the template, the tool-use variant and the
    // vocabulary's beginning- and end-of-text tokens from the model itself.
    templates->jinja = common_chat_templates_init(model, "");
  } catch (const std::exception&) {
    templates->jinja = nullptr;
  }
  learnAbilities(*templates);
  return std::shared_ptr<const ChatFormat>(new ChatFormat(std::move(templates)));
}

std::shared_ptr<const ChatFormat> ChatFormat::fromTemplate(const std::optional<std::string>& source,
                                                           const std::string& bosText, const std::string& eosText) {
  ensureLlamaRuntime();
  auto templates = std::make_unique<Templates>();
  templates->hasTemplate = source.has_value() && !source->empty();
  templates->source = templates->hasTemplate ? *source : std::string("chatml");
  try {
    templates->jinja = common_chat_templates_init(nullptr, templates->source, bosText, eosText);
  } catch (const std::exception&) {
    templates->jinja = nullptr;
  }
  learnAbilities(*templates);
  return std::shared_ptr<const ChatFormat>(new ChatFormat(std::move(templates)));
}

RenderedChat ChatFormat::render(const std::vector<ChatMessage>& messages, const Tools& tools,
                                bool openAssistantTurn) const {
  std::vector<common_chat_tool> definitions;
  for (const auto& tool : tools) definitions.push_back({tool->name(), tool->description(), toolParameters(*tool)});
  // A template that shows no tools gets them described in the system message
  // in the <tool_call> convention, and its calls and results as text.
  const bool described = !definitions.empty() && !templates_->showsTools;
  const std::vector<common_chat_tool> offered = definitions;
  std::vector<ChatMessage> shown;
  if (described) {
    std::vector<DescribedTool> listed;
    for (const common_chat_tool& tool : definitions) listed.push_back({tool.name, tool.description, tool.parameters});
    shown = withToolsDescribed(messages, listed);
    definitions.clear();
  } else {
    shown = templates_->severalCallsPerMessage ? messages : oneCallPerMessage(messages);
  }
  const std::vector<std::string> texts = plainTexts(shown, definitions);
  const auto now = now_();

  auto answer = std::make_shared<AnswerFormat>();
  std::string rendered;
  bool renderedByJinja = false;
  if (templates_->jinja) {
    try {
      answer->params = common_chat_templates_apply(templates_->jinja.get(),
                                                   makeInputs(shown, definitions, texts, openAssistantTurn, now));
      rendered = answer->params.prompt;
      renderedByJinja = true;
    } catch (const std::exception&) {
      // The Jinja engine refuses this template: its legacy format, if known.
      answer->params = common_chat_params{};
    }
  }
  if (!renderedByJinja) rendered = legacyRender(templates_->source, shown, texts, openAssistantTurn);

  const std::optional<std::string> opening = placeholderOpening(texts, rendered);
  if (!opening) throw cannotRender("no stand-in for its texts occurs nowhere in it");
  std::vector<std::string> placeholders;
  for (size_t i = 0; i < texts.size(); ++i) {
    // An empty text stays empty: templates write some messages otherwise when
    // their text is empty (an assistant's message holding only calls).
    placeholders.push_back(texts[i].empty() ? std::string() : placeholder(*opening, i));
  }
  const std::string skeleton =
      renderedByJinja ? common_chat_templates_apply(templates_->jinja.get(),
                                                    makeInputs(shown, definitions, placeholders, openAssistantTurn, now))
                            .prompt
                      : legacyRender(templates_->source, shown, placeholders, openAssistantTurn);

  RenderedChat result;
  std::optional<std::vector<ChatSegment>> segments = splitByPlaceholders(rendered, skeleton, *opening, texts);
  if (!segments) {
    // The template writes some text otherwise than whole: the texts go in as
    // written, still plain, in the markup the template writes around them.
    segments = splitByPlaceholders(skeleton, skeleton, *opening, placeholders);
    if (!segments) throw cannotRender("its markup cannot be told from the messages");
    for (ChatSegment& segment : *segments) {
      if (segment.isMarkup) continue;
      const size_t index = std::stoul(segment.text.substr(opening->size()));
      segment.text = texts[index];
    }
  }
  result.segments = std::move(*segments);

  if (described) readsDescribedCalls(*answer, offered, now);
  answer->parserParams = common_chat_parser_params(answer->params);
  answer->parserParams.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
  if (!answer->params.parser.empty()) answer->parserParams.parser.load(answer->params.parser);
  answer->tools = tools;
  for (const std::string& token : answer->params.preserved_tokens) answer->spelledMarkup.insert(token);
  if (!answer->params.thinking_start_tag.empty()) answer->spelledMarkup.insert(answer->params.thinking_start_tag);
  for (const std::string& tag : answer->params.thinking_end_tags) answer->spelledMarkup.insert(tag);
  answer->markup = answer->spelledMarkup;
  for (const common_grammar_trigger& trigger : answer->params.grammar_triggers) {
    if (trigger.type == COMMON_GRAMMAR_TRIGGER_TYPE_WORD && !trigger.value.empty()) answer->markup.insert(trigger.value);
  }
  result.answer = std::move(answer);
  return result;
}

ChatFormatDescription ChatFormat::describe() const {
  ChatFormatDescription description;
  if (!templates_->hasTemplate) {
    description.name = "ChatML (the file has no template)";
  } else if (!templates_->jinja) {
    const llm_chat_template legacy = llm_chat_detect_template(templates_->source);
    if (legacy == LLM_CHAT_TEMPLATE_UNKNOWN) {
      description.name = "unusable (its template is not understood)";
      return description;
    }
    description.name = formatName(templates_->source) + " (built-in form)";
  } else {
    description.name = formatName(templates_->source);
  }
  description.callsTools = true;
  description.toolsDescribed = !templates_->showsTools;
  if (templates_->jinja) description.thinks = common_chat_templates_support_enable_thinking(templates_->jinja.get());
  return description;
}

AnswerReader::AnswerReader(std::shared_ptr<const AnswerFormat> format, const llama_vocab* vocab)
    : format_(std::move(format)), vocab_(vocab) {}

AnswerReader::~AnswerReader() = default;

std::optional<ToolCallGrammar> AnswerReader::toolCallGrammar() const { return format_->calls().grammar; }

const std::vector<std::string>& AnswerReader::toolsWithUncheckedArguments() const {
  return format_->calls().uncheckedTools;
}

const std::set<std::string>& AnswerReader::markup() const { return format_->markup; }

std::string AnswerReader::piece(llama_token token) {
  const bool control = (llama_vocab_get_attr(vocab_, token) & LLAMA_TOKEN_ATTR_CONTROL) != 0;
  std::string text = common_token_to_piece(vocab_, token, /*special=*/true);
  if (control && !format_->spelledMarkup.count(text)) return {};
  if (!stretchStarted_ && !control) {
    stretchStarted_ = true;
    if (llama_vocab_type(vocab_) == LLAMA_VOCAB_TYPE_SPM && vocab_->get_add_space_prefix() && text.starts_with(' ')) {
      text.erase(0, 1);
    }
  }
  return text;
}

bool AnswerReader::cutAtStop(std::string& text) const {
  size_t earliest = std::string::npos;
  for (const std::string& stop : format_->params.additional_stops) {
    if (!stop.empty()) earliest = std::min(earliest, text.find(stop));
  }
  if (earliest == std::string::npos) return false;
  text.resize(earliest);
  return true;
}

// The answer after a thinking block the model wrote although thinking was
// turned off (the template's generation prompt closed it already, so the
// format's parser would read the block as content); std::nullopt while the
// block may still be going on.
std::optional<std::string_view> afterUnaskedThinking(std::string_view text, const common_chat_params& params,
                                                     bool partial) {
  const std::string& start = params.thinking_start_tag;
  if (start.empty()) return text;
  std::string_view opening = params.generation_prompt;
  opening.remove_suffix(opening.size() - std::min(opening.find_last_not_of(" \t\r\n") + 1, opening.size()));
  const bool closedByPrompt = std::any_of(params.thinking_end_tags.begin(), params.thinking_end_tags.end(),
                                          [&](const std::string& tag) { return !tag.empty() && opening.ends_with(tag); });
  if (!closedByPrompt) return text;  // the format's parser reads the reasoning itself
  const size_t lead = std::min(text.find_first_not_of(" \t\r\n"), text.size());
  const std::string_view rest = text.substr(lead);
  if (rest.size() < start.size()) {
    if (partial && std::string_view(start).starts_with(rest)) return std::nullopt;
    return text;
  }
  if (!rest.starts_with(start)) return text;
  size_t end = std::string_view::npos, endSize = 0;
  for (const std::string& tag : params.thinking_end_tags) {
    const size_t found = rest.find(tag, start.size());
    if (!tag.empty() && found < end) {
      end = found;
      endSize = tag.size();
    }
  }
  if (end == std::string_view::npos) return partial ? std::nullopt : std::optional<std::string_view>(std::string_view());
  std::string_view after = rest.substr(end + endSize);
  after.remove_prefix(std::min(after.find_first_not_of(" \t\r\n"), after.size()));
  return after;
}

// `text` with each ";" between two JSON objects at the top level made a ","
// (Llama 3.x models separate several calls so, where the chat layer reads
// a comma); std::nullopt when there is none.
std::optional<std::string> callsSeparatedByCommas(const std::string& text) {
  std::string result = text;
  bool changed = false;
  for (JsonTextWalk walk(text); walk.next();) {
    const size_t at = walk.offset();
    if (walk.character() != ';' || walk.depth() != 0) continue;
    const size_t before = result.find_last_not_of(" \t\r\n", at == 0 ? std::string::npos : at - 1);
    const size_t after = result.find_first_not_of(" \t\r\n", at + 1);
    if (at > 0 && before != std::string::npos && result[before] == '}' && after != std::string::npos &&
        result[after] == '{') {
      result[at] = ',';
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return result;
}

ParsedAnswer AnswerReader::parse(const std::string& fullText, bool partial) {
  try {
    const std::optional<std::string_view> answerText = afterUnaskedThinking(fullText, format_->params, partial);
    if (!answerText) return last_;
    const std::string text(*answerText);
    common_chat_msg message;
    try {
      message = common_chat_parse(text, partial, format_->parserParams);
    } catch (const std::exception&) {
      const std::optional<std::string> separated = callsSeparatedByCommas(text);
      if (!separated) throw;
      message = common_chat_parse(*separated, partial, format_->parserParams);
    }
    // Whatever the parser leaves in the content, the format's own markup is
    // never shown (removed again until none is left, so that no removal
    // joins the pieces of another).
    std::string content = message.content;
    for (bool removed = true; removed;) {
      removed = false;
      for (const std::string& mark : format_->markup) {
        for (size_t at = content.find(mark); at != std::string::npos; at = content.find(mark, at)) {
          content.erase(at, mark.size());
          removed = true;
        }
      }
    }
    ParsedAnswer answer{std::move(content), {}};
    for (const common_chat_tool_call& call : message.tool_calls) answer.toolCalls.push_back({"", call.name, call.arguments});
    last_ = answer;
    return answer;
  } catch (const std::exception&) {
    // A whole answer the format cannot read is never taken for an empty one.
    if (!partial) {
      throw GenerationError(GenerationError::Case::decodingFailure,
                            "the model's answer cannot be read in its chat format");
    }
    return last_;
  }
}

}  // namespace platform::lm::llama
