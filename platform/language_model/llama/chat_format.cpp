#include "platform/language_model/llama/chat_format.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "chat-auto-parser.h"
#include "chat.h"
#include "common.h"
#include "llama-chat.h"
#include "peg-parser.h"
#include "platform/language_model/llama/answer_format.h"
#include "platform/language_model/llama/llama_runtime.h"
#include "platform/language_model/llama/plain_text.h"
#include "platform/language_model/llama/template_inputs.h"
#include "platform/language_model/llama/tool_convention.h"

namespace platform::lm::llama {

struct ChatFormat::Templates {
  // Null when the Jinja engine refuses the template: the legacy built-in
  // formats then render it from its source.
  common_chat_templates_ptr jinja;
  std::string source;
  bool hasTemplate = false;
  // Whether one assistant message may hold several calls.
  bool severalCallsPerMessage = false;

  // Whether the template writes tool definitions into the prompt at all:
  // learnt by rendering, when first asked (by a rendering with tools or a
  // description), so that a turn without tools never pays for it.
  bool showsTools() const;

  // Each tool's parameters as shown (shownParameters), kept for the
  // renderings that follow: a turn renders its tools several times.
  ShownParameters parametersShown(const std::string& schemaText) const;

 private:
  mutable std::mutex parametersMutex_;
  mutable std::map<std::string, ShownParameters, std::less<>> parameters_;

  mutable std::once_flag showsToolsOnce_;
  mutable bool showsTools_ = false;
};

namespace {

OtherError cannotRender(const std::string& why) {
  return OtherError("the model's chat template cannot render this conversation: " + why);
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

// Whether one message may hold several calls, from the template's
// capabilities (whether tools show is learnt when first asked).
void learnAbilities(ChatFormat::Templates& templates) {
  if (!templates.jinja) return;
  const auto caps = common_chat_templates_get_caps(templates.jinja.get());
  const auto several = caps.find("supports_parallel_tool_calls");
  templates.severalCallsPerMessage = several != caps.end() && several->second;
}

// Whether tool definitions change the template's prompt at all, found by
// rendering a prompt with and without one (prompts alone: the chat layer's
// reading of answers plays no part).
bool rendersTools(const common_chat_templates* jinja) {
  if (jinja == nullptr) return false;
  try {
    common_chat_templates_inputs inputs;
    common_chat_msg user;
    user.role = "user";
    user.content = "Hello.";
    inputs.messages = {user};
    inputs.enable_thinking = false;
    inputs.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    inputs.now = std::chrono::system_clock::time_point();
    inputs.force_pure_content = true;
    const std::string without = common_chat_templates_apply(jinja, inputs).prompt;
    inputs.tools = {{"look_up", "Looks a word up.",
                     R"({"type":"object","properties":{"word":{"type":"string"}},"required":["word"]})"}};
    return common_chat_templates_apply(jinja, inputs).prompt != without;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ShownParameters ChatFormat::Templates::parametersShown(const std::string& schemaText) const {
  {
    const std::lock_guard lock(parametersMutex_);
    if (const auto found = parameters_.find(schemaText); found != parameters_.end()) return found->second;
  }
  ShownParameters shown = shownParameters(schemaText);
  const std::lock_guard lock(parametersMutex_);
  if (parameters_.size() >= 256) parameters_.clear();  // a process sees few tool sets
  parameters_.emplace(schemaText, shown);
  return shown;
}

bool ChatFormat::Templates::showsTools() const {
  std::call_once(showsToolsOnce_, [this] { showsTools_ = rendersTools(jinja.get()); });
  return showsTools_;
}

namespace {

// The chat layer's reading of answers in the <tool_call> convention for
// tools of these names. The convention writes a call's arguments as one JSON
// value, which the parser reads whatever the tool's schema and our grammar
// holds (call_grammar.h); so the convention is shown the names alone (no
// descriptions, open parameters), which spares the layer writing a grammar
// of its own for every schema, and its reading is kept for the names.
struct Convention {
  common_chat_params params;
  common_peg_arena parser;  // params.parser, read
};

// The convention's template, read once, with the chat layer's analysis of
// it, which depends on the template alone and so serves every set of names.
struct ConventionTemplate {
  common_chat_template source{kToolCallConventionTemplate, "", ""};
  autoparser::autoparser analysis;

  ConventionTemplate() { analysis.analyze_template(source); }
};

std::shared_ptr<const Convention> conventionFor(const std::vector<std::string>& names) {
  static std::mutex mutex;
  static std::map<std::vector<std::string>, std::shared_ptr<const Convention>> known;
  const std::lock_guard lock(mutex);
  if (const auto found = known.find(names); found != known.end()) return found->second;
  static const ConventionTemplate convention;
  // What the chat layer makes of a user's "Hello." with these tools (named,
  // with open parameters): the inputs it would give the parser generator.
  common_chat_msg hello;
  hello.role = "user";
  hello.content = "Hello.";
  std::vector<common_chat_tool> bare;
  for (const std::string& name : names) bare.push_back({name, "", R"({"type":"object"})"});
  autoparser::generation_params inputs;
  inputs.messages = common_chat_msgs_to_json_oaicompat({hello});
  inputs.tools = common_chat_tools_to_json_oaicompat(bare);
  inputs.tool_choice = COMMON_CHAT_TOOL_CHOICE_AUTO;
  inputs.parallel_tool_calls = true;
  inputs.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
  inputs.enable_thinking = false;
  inputs.add_generation_prompt = true;
  inputs.now = {};
  auto read = std::make_shared<Convention>();
  read->params = autoparser::peg_generator::generate_parser(convention.source, inputs, convention.analysis);
  // The parser as built, rather than read back from its written form.
  read->parser = convention.analysis.build_parser(inputs, read->params.generation_prompt);
  if (known.size() >= 16) known.clear();  // a process sees few tool sets
  return known.emplace(names, std::move(read)).first->second;
}

// Answers to a template that shows no tools are read in the <tool_call>
// convention: its parser, call grammar and markup replace those of the
// model's template, which has none. Returns the convention, whose parser
// is already read.
std::shared_ptr<const Convention> readsDescribedCalls(AnswerFormat& answer, const std::vector<std::string>& names) {
  std::shared_ptr<const Convention> convention = conventionFor(names);
  const common_chat_params& conventional = convention->params;
  common_chat_params& params = answer.params;
  params.format = conventional.format;
  params.parser = conventional.parser;
  params.grammar = conventional.grammar;
  params.grammar_lazy = conventional.grammar_lazy;
  params.grammar_triggers = conventional.grammar_triggers;
  params.generation_prompt = conventional.generation_prompt;
  for (const std::string& token : conventional.preserved_tokens) params.preserved_tokens.push_back(token);
  for (const std::string& stop : conventional.additional_stops) params.additional_stops.push_back(stop);
  return convention;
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
  std::vector<bool> compact;
  for (const auto& tool : tools) {
    ShownParameters shown = templates_->parametersShown(parametersSchemaText(tool->parameters()));
    definitions.push_back({tool->name(), tool->description(), std::move(shown.text)});
    compact.push_back(shown.compact);
  }
  // A template that shows no tools gets them described in the system message
  // in the <tool_call> convention, and its calls and results as text.
  const bool described = !definitions.empty() && !templates_->showsTools();
  std::vector<std::string> offered;
  for (const common_chat_tool& tool : definitions) offered.push_back(tool.name);
  std::vector<ChatMessage> shown;
  if (described) {
    std::vector<DescribedTool> listed;
    for (size_t i = 0; i < definitions.size(); ++i) {
      listed.push_back({definitions[i].name, definitions[i].description, definitions[i].parameters, compact[i]});
    }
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
  RenderedChat result;
  std::optional<std::vector<ChatSegment>> segments;
  std::string skeleton;
  if (renderedByJinja) {
    // The chat layer works out the answer's format from the template anew on
    // each rendering, which costs several renderings more; where the texts
    // lie needs the prompt alone. A skeleton written without that work is
    // taken only when its markup is the prompt's, byte for byte; otherwise
    // (templates the layer renders in a way of its own) it is written the
    // way the prompt was.
    common_chat_templates_inputs inputs = makeInputs(shown, definitions, placeholders, openAssistantTurn, now);
    inputs.force_pure_content = true;
    try {
      skeleton = common_chat_templates_apply(templates_->jinja.get(), inputs).prompt;
      segments = splitByPlaceholders(rendered, skeleton, *opening, texts);
    } catch (const std::exception&) {
      segments.reset();
    }
    if (!segments) {
      skeleton = common_chat_templates_apply(templates_->jinja.get(),
                                             makeInputs(shown, definitions, placeholders, openAssistantTurn, now))
                     .prompt;
    }
  } else {
    skeleton = legacyRender(templates_->source, shown, placeholders, openAssistantTurn);
  }
  if (!segments) segments = splitByPlaceholders(rendered, skeleton, *opening, texts);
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

  const std::shared_ptr<const Convention> convention = described ? readsDescribedCalls(*answer, offered) : nullptr;
  answer->parserParams = common_chat_parser_params(answer->params);
  answer->parserParams.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
  if (convention) {
    answer->parserParams.parser = convention->parser;
  } else if (!answer->params.parser.empty()) {
    answer->parserParams.parser.load(answer->params.parser);
  }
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
  description.toolsDescribed = !templates_->showsTools();
  if (templates_->jinja) description.thinks = common_chat_templates_support_enable_thinking(templates_->jinja.get());
  return description;
}

}  // namespace platform::lm::llama
