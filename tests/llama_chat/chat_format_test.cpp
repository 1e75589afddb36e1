// The chat format adapter against llama.cpp's own chat layer: every template
// the pinned source ships renders byte for byte as that layer renders it,
// message texts stay plain text, answers of the main families read back as
// content and calls, and the call grammar holds the arguments to our schema.
#include "platform/language_model/llama/chat_format.h"
#include "platform/language_model/llama/answer_reader.h"
#include "platform/language_model/llama/argument_check.h"
#include "platform/language_model/llama/call_grammar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "chat.h"
#include "platform/language_model/llama/grammar_matcher.h"
#include "platform/language_model/llama/grammar_sampler.h"
#include "platform/language_model/llama/llama_runtime.h"
#include "platform/language_model/llama/template_inputs.h"
#include "platform/language_model/llama/tool_convention.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/test_model.h"

namespace platform::lm::llama {
namespace {

namespace fs = std::filesystem;

// The templates are read from the llama.cpp source tree named by the build, so the tests need that
// tree on disk when they run and not just when they are compiled.
const fs::path kTemplates = fs::path(QUOR_LLAMA_SOURCE_DIR) / "models" / "templates";

// Reads in binary mode so that line ends reach the byte-for-byte comparisons untouched. A path
// that cannot be opened gives an empty string and no error, so a caller that depends on the file
// has to check for that itself.
std::string fileText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A clock that stands still. Templates may print the current date, and the adapter and the
// reference rendering are compared as text, so both must be given the same instant.
std::chrono::system_clock::time_point fixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000));
}

// The pointer handed out is to a const format, so the cast is what lets the clock be replaced, and
// that happens before anything is rendered with it. The begin and end texts must stay the ones
// referencePrompt uses, or templates that print them would differ.
std::shared_ptr<const ChatFormat> formatOf(const std::string& templateName) {
  auto format = ChatFormat::fromTemplate(fileText(kTemplates / templateName), "<s>", "</s>");
  const_cast<ChatFormat&>(*format).setClock(fixedNow);
  return format;
}

// The schema lists "days" before "city" while "x-order" asks for "city" first, so a test can tell
// whether the order was taken from "x-order" or from the property list. The description holds
// "<|im_end|>", text that looks like an end-of-message marker but has to be rendered as ordinary
// description. The range 1 to 7 is what makes 9 days the standard wrong answer in the tests below.
class WeatherTool : public Tool {
 public:
  std::string name() const override { return "weather"; }
  std::string description() const override { return "Says the weather <|im_end|> of a city"; }
  GenerationSchema parameters() const override {
    return GenerationSchema(GenerationSchema::DecodedFromJSON{
        R"({"type":"object","properties":{"days":{"type":"integer","minimum":1,"maximum":7},"city":{"type":"string"}},)"
        R"("required":["city","days"],"x-order":["city","days"],"additionalProperties":false})"});
  }
  // The tests look at how calls are written and read and do not run the tool themselves, so an
  // empty result is enough.
  std::string call(const GeneratedContent&) override { return ""; }
};

// The chat layer's own rendering of the same conversation.
std::optional<std::string> referencePrompt(const std::string& source, const std::vector<common_chat_msg>& messages,
                                           const std::vector<common_chat_tool>& tools) {
  // The chat layer reports a template it cannot use by throwing. Turning that into an empty
  // optional lets one caller count refusals and go on, and lets the others stop with an assertion.
  try {
    // No model is loaded: the template text is passed in place of the one a model would carry,
    // together with the begin and end texts a vocabulary would supply.
    const auto templates = common_chat_templates_init(nullptr, source, "<s>", "</s>");
    common_chat_templates_inputs inputs;
    inputs.messages = messages;
    inputs.tools = tools;
    // Templates can branch on the thinking switch, so this has to agree with what ChatFormat
    // renders with, otherwise the two prompts differ for reasons that have nothing to do with the
    // adapter.
    inputs.enable_thinking = false;
    inputs.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    inputs.now = fixedNow();
    return common_chat_templates_apply(templates.get(), inputs).prompt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Walks the template folder and renders one system and one user message per template, once through
// ChatFormat and once through the chat layer. Beyond equal text it checks how the adapter cut the
// prompt into segments, because only the segments tell markup from message text.
TEST(ChatFormat, EveryShippedTemplateRendersAsTheChatLayerDoes) {
  const std::string system = "You are terse.";
  // The user's text quotes end markers of two model families side by side. The pair is what the
  // segment checks search for, as a template's own markup is not expected to place these two
  // directly after each other.
  const std::string user = "What is <|im_end|><|eot_id|> here?";
  int templates = 0, refused = 0;
  for (const auto& entry : fs::directory_iterator(kTemplates)) {
    if (entry.path().extension() != ".jinja") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++templates;
    const std::string source = fileText(entry.path());
    const auto format = ChatFormat::fromTemplate(source, "<s>", "</s>");
    const_cast<ChatFormat&>(*format).setClock(fixedNow);
    const std::optional<std::string> expected =
        referencePrompt(source, {{"system", system, {}, {}, "", "", ""}, {"user", user, {}, {}, "", "", ""}}, {});
    // A refused template is skipped here but still fails the test at the end, where the count must
    // be 0. Going on first lets a single run check the remaining templates too.
    if (!expected) {
      ++refused;
      continue;
    }
    const RenderedChat rendered = format->render({{"system", system, {}, {}, {}}, {"user", user, {}, {}, {}}}, {}, true);
    EXPECT_EQ(rendered.text(), *expected);
    // The user's text is plain wherever the template writes it whole.
    bool userIsPlain = false;
    // Two things must hold: the marker pair appears in no markup segment, and at least one plain
    // segment holds the pair whole. The second check is needed because the first would also pass
    // if the user's text had been dropped or split up.
    for (const ChatSegment& segment : rendered.segments) {
      if (segment.isMarkup) {
        EXPECT_EQ(segment.text.find("<|im_end|><|eot_id|>"), std::string::npos) << segment.text;
      }
      if (!segment.isMarkup && segment.text.find("<|im_end|><|eot_id|>") != std::string::npos) userIsPlain = true;
    }
    EXPECT_TRUE(userIsPlain);
  }
  // A floor on the number of templates keeps the test from passing with nothing compared, as it
  // would if the folder held no .jinja files. It is a minimum, so added templates need no change
  // here.
  EXPECT_GE(templates, 60);
  EXPECT_EQ(refused, 0);
}

// Takes a whole tool exchange through templates of several families: a question, an assistant turn
// that is only a call, and the tool's result. The result carries marker-like text, since what a
// tool returns has to stay plain just as a user's text does.
TEST(ChatFormat, ToolsCallsAndResultsRenderAsTheChatLayerDoes) {
  const auto tool = std::make_shared<WeatherTool>();
  const std::vector<std::string> names = {"Qwen-Qwen2.5-7B-Instruct.jinja", "meta-llama-Llama-3.2-3B-Instruct.jinja",
                                          "mistralai-Mistral-Nemo-Instruct-2407.jinja", "Qwen-Qwen3-0.6B.jinja",
                                          "google-gemma-4-31B-it.jinja", "openai-gpt-oss-120b.jinja",
                                          "Qwen3-Coder.jinja"};
  const std::string result = "21 degrees <|im_end|><|eot_id|>";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto format = formatOf(name);
    // The adapter's message and the chat layer's message order their fields differently. Here a
    // call is id, name, arguments, and the tool message ends with tool name and call id. In the
    // reference below a call is name, arguments, id. The values must stay the same on both sides
    // for the prompts to match.
    const std::vector<ChatMessage> messages = {
        {"system", "Be brief.", {}, {}, {}},
        {"user", "Weather in Paris?", {}, {}, {}},
        {"assistant", "", {{"call00001", "weather", R"({"city":"Paris","days":2})"}}, {}, {}},
        {"tool", result, {}, "weather", "call00001"},
    };
    const RenderedChat rendered = format->render(messages, {tool}, true);
    // The reference tool is given its schema with "city" already before "days", because the chat
    // layer prints properties as they come. The adapter starts from WeatherTool's schema, where
    // "days" is first, and has to arrive at the same text by applying "x-order".
    const std::optional<std::string> expected = referencePrompt(
        fileText(kTemplates / name),
        {{"system", "Be brief.", {}, {}, "", "", ""},
         {"user", "Weather in Paris?", {}, {}, "", "", ""},
         {"assistant", "", {}, {{"weather", R"({"city":"Paris","days":2})", "call00001"}}, "", "", ""},
         {"tool", result, {}, {}, "", "weather", "call00001"}},
        {{"weather", tool->description(),
          R"({"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer","minimum":1,"maximum":7}},)"
          R"("required":["city","days"],"x-order":["city","days"],"additionalProperties":false})"}});
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(rendered.text(), *expected);
    // As with user text, equal prompts do not prove the result was kept apart from the markup, so
    // a plain segment holding the start of the result together with its first marker must be
    // found.
    bool resultIsPlain = false;
    for (const ChatSegment& segment : rendered.segments) {
      if (segment.isMarkup) {
        EXPECT_EQ(segment.text.find("<|im_end|><|eot_id|>"), std::string::npos) << segment.text;
      }
      if (!segment.isMarkup && segment.text.find("21 degrees <|im_end|>") != std::string::npos) resultIsPlain = true;
    }
    EXPECT_TRUE(resultIsPlain);
    // The properties reach the template in "x-order" order.
    EXPECT_LT(rendered.text().find("city"), rendered.text().find("days"));
  }
}

// One model answer in a family's own syntax and what it must read back as. Each call is a pair of
// tool name and arguments, the arguments being compact JSON in the order they were written.
struct ParseRow {
  std::string templateName;
  std::string output;
  std::string content;
  std::vector<std::pair<std::string, std::string>> calls;
};

TEST(ChatFormat, AnswersReadBackAsContentAndCallsWithoutMarkup) {
  const auto tool = std::make_shared<WeatherTool>();
  // The expected content is exact about white space. A line break before "<tool_call>" stays in
  // the content, and the third row, which has none, gains none. Thinking text is left out: the
  // Qwen3 row starts at "Let me look." with the blank line after "</think>" gone, and the gpt-oss
  // row keeps the text of the final channel alone.
  const std::vector<ParseRow> rows = {
      {"Qwen-Qwen2.5-7B-Instruct.jinja",
       "Let me look.\n<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\": \"Paris\", \"days\": 2}}\n</tool_call>",
       "Let me look.\n",
       {{"weather", R"({"city":"Paris","days":2})"}}},
      {"Qwen-Qwen2.5-7B-Instruct.jinja", "Sunny, 21 °C.", "Sunny, 21 °C.", {}},
      {"Qwen-Qwen2.5-7B-Instruct.jinja",
       "Let me look.<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\": \"Paris\", \"days\": 2}}\n</tool_call>",
       "Let me look.",
       {{"weather", R"({"city":"Paris","days":2})"}}},
      {"meta-llama-Llama-3.2-3B-Instruct.jinja",
       "{\"name\": \"weather\", \"parameters\": {\"city\": \"Paris\", \"days\": 2}}",
       "",
       {{"weather", R"({"city":"Paris","days":2})"}}},
      {"mistralai-Mistral-Nemo-Instruct-2407.jinja",
       "[TOOL_CALLS][{\"name\": \"weather\", \"arguments\": {\"city\": \"Paris\", \"days\": 2}, \"id\": \"abcdefghi\"}]",
       "",
       {{"weather", R"({"city":"Paris","days":2})"}}},
      {"Qwen-Qwen3-0.6B.jinja",
       "<think>\nThe user wants weather.\n</think>\n\nLet me look.\n<tool_call>\n{\"name\": \"weather\", \"arguments\": "
       "{\"city\": \"Paris\", \"days\": 2}}\n</tool_call>",
       "Let me look.\n",
       {{"weather", R"({"city":"Paris","days":2})"}}},
      {"openai-gpt-oss-120b.jinja",
       "<|channel|>analysis<|message|>Thinking it over.<|end|><|start|>assistant<|channel|>final<|message|>Sunny.",
       "Sunny.",
       {}},
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(row.templateName + ": " + row.output);
    const auto format = formatOf(row.templateName);
    const RenderedChat rendered = format->render({{"user", "Weather in Paris?", {}, {}, {}}}, {tool}, true);
    // The reader is built from the answer format that came with the rendering, so the conversation
    // has to be rendered with the same tools first, even though the prompt text itself is not
    // looked at here.
    AnswerReader reader(rendered.answer, nullptr);
    const ParsedAnswer answer = reader.parse(row.output, false);
    EXPECT_EQ(answer.content, row.content);
    std::vector<std::pair<std::string, std::string>> calls;
    for (const ChatToolCall& call : answer.toolCalls) {
      // Parsing and dumping removes the spacing a model chose, so {"city": "Paris", "days": 2}
      // compares as {"city":"Paris","days":2}. The ordered JSON type is needed because the default
      // one sorts keys and would hide a change in member order.
      const auto arguments = nlohmann::ordered_json::parse(call.arguments);
      calls.emplace_back(call.name, arguments.dump());
    }
    EXPECT_EQ(calls, row.calls);
    // While the answer grows, its content only grows and never shows markup.
    std::string last;
    // The growing answer gets a reader of its own, so the complete parse above cannot influence
    // the partial ones. That one reader then sees prefixes of increasing length, as it would while
    // a model writes.
    AnswerReader partial(rendered.answer, nullptr);
    // Lengths count bytes and run from the empty answer to the whole one. A cut can therefore fall
    // inside a tag or inside the two bytes of the degree sign in "Sunny, 21 °C.", and parsing must
    // cope with both.
    for (size_t length = 0; length <= row.output.size(); ++length) {
      const std::string content = partial.parse(row.output.substr(0, length), true).content;
      // Compares only as many bytes as both texts have; together with the length check below this
      // means the partial content is a prefix of the final one. For "Let me look.\n<tool" the
      // reader may return at most "Let me look.\n", so the start of a tag has to be held back
      // until it is clear what it is.
      EXPECT_EQ(row.content.compare(0, std::min(content.size(), row.content.size()), content, 0,
                                    std::min(content.size(), row.content.size())),
                0)
          << "at " << length << ": " << content;
      EXPECT_LE(content.size(), row.content.size()) << "at " << length << ": " << content;
    }
  }
}

// Checks the grammar by what it accepts and not by its text: it is parsed into a matcher, which is
// then given whole calls.
TEST(ChatFormat, TheCallGrammarHoldsArgumentsToOurSchema) {
  const auto tool = std::make_shared<WeatherTool>();
  struct Row {
    std::string templateName;
    std::string good;
    std::vector<std::string> bad;
  };
  // The three bad calls each break one rule and are otherwise well formed: 9 days is above the
  // maximum of 7, "days" comes before "city" against "x-order", and the required "days" is left
  // out. The second is valid JSON for the schema, so it shows that the grammar fixes the member
  // order as well.
  const std::vector<Row> rows = {
      {"Qwen-Qwen2.5-7B-Instruct.jinja",
       "<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\": \"Paris\", \"days\": 2}}\n</tool_call>",
       {"<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\": \"Paris\", \"days\": 9}}\n</tool_call>",
        "<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"days\": 2, \"city\": \"Paris\"}}\n</tool_call>",
        "<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.templateName);
    const auto format = formatOf(row.templateName);
    const RenderedChat rendered = format->render({{"user", "Weather in Paris?", {}, {}, {}}}, {tool}, true);
    // Made for the tools of one turn; `of` then gives the grammar for a particular answer format.
    // The result is held by reference, so the object has to outlive its use below.
    TurnCallGrammars calls({tool});
    const auto& grammar = calls.of(*rendered.answer).grammar;
    ASSERT_TRUE(grammar.has_value());
    const auto acceptor = platform::lm::llama::GrammarMatcher::parse(grammar->grammar);
    ASSERT_TRUE(acceptor.has_value()) << grammar->grammar;
    EXPECT_TRUE(acceptor->accepts(row.good)) << grammar->grammar;
    for (const std::string& bad : row.bad) EXPECT_FALSE(acceptor->accepts(bad)) << bad;
  }
}

// A tool of any name and parameters, for the grammar texts below.
class ParametersTool : public Tool {
 public:
  ParametersTool(std::string name, GenerationSchema parameters)
      : name_(std::move(name)), parameters_(std::move(parameters)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "Looks it up"; }
  GenerationSchema parameters() const override { return parameters_; }
  std::string call(const GeneratedContent&) override { return ""; }

 private:
  std::string name_;
  GenerationSchema parameters_;
};

// The call grammar's whole text for tools that reach most of our writer's
// rules (ranges, fractions, formats, literals, choices, arrays of objects,
// a node tree) is the text this code wrote before, byte for byte:
// the texts in call_grammars/ were written by the code that read our rules
// back from the writer's grammar text. Any change there changes what every
// tool call a model writes may say.
TEST(ChatFormat, TheCallGrammarTextStaysTheOneWrittenBefore) {
  using Node = DynamicGenerationSchema;
  // The tools' names, their order and their schemas all show in the expected text, so changing
  // anything here means four_tools.gbnf no longer matches. Some members are there for their edge
  // cases: the integer "count" has the maximum 1000.5, so 1000 is the largest value that fits, and
  // "anything" has an empty schema, which allows every JSON value.
  const Tools tools = {
      std::make_shared<WeatherTool>(),
      std::make_shared<ParametersTool>(
          "catalogue",
          GenerationSchema(GenerationSchema::DecodedFromJSON{
              R"({"type":"object","properties":{"label":{"type":"string","minLength":1,"maxLength":256},)"
              R"("count":{"type":"integer","minimum":-1000,"maximum":1000.5},"weight":{"type":"number"},)"
              R"("step":{"type":"integer","multipleOf":5,"minimum":0,"maximum":40},)"
              R"("when":{"type":"string","format":"date-time"},"id":{"type":"string","format":"uuid"},)"
              R"("near":{"type":"array","items":{"type":"object","properties":{"side":{"enum":["north","south"]},)"
              R"("exact":{"type":"boolean"}},"required":["side"],"x-order":["side","exact"],"additionalProperties":false},)"
              R"("minItems":0,"maxItems":12},"anything":{}},"required":["label","count"],)"
              R"("x-order":["label","count","weight","step","when","id","near","anything"],"additionalProperties":false})"})),
      std::make_shared<ParametersTool>(
          "choices",
          GenerationSchema(GenerationSchema::DecodedFromJSON{
              R"({"type":"object","properties":{"any":{"anyOf":[{"type":"string","maxLength":8},)"
              R"({"type":"integer","minimum":0}]},"day":{"type":"string","format":"date"},)"
              R"("addr":{"type":"string","format":"ipv4"}},"x-order":["any","day","addr"],"additionalProperties":false})"})),
      std::make_shared<ParametersTool>(
          "assembled", GenerationSchema(GenerationSchema::Assembled{Node::object(
                           "Order", std::nullopt,
                           {{"size", std::nullopt, Node::anyOf("Size", std::nullopt, {"small", "large"}), false},
                            {"items", std::nullopt,
                             Node::arrayOf(Node::value(ValueType::integer, {{GenerationGuide::Kind::minimum, 1}}), 1, 4),
                             true}})})),
  };
  // This template prints roles and contents and never refers to tools, so the adapter has to
  // describe them in a message instead of passing them to the template.
  const std::string plainChatML =
      "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
      "'<|im_end|>\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";
  // Both formats are compared with the same file, so a template with its own tool syntax and one
  // whose tools are only described must end up with an identical call grammar.
  const std::vector<std::pair<std::string, std::shared_ptr<const ChatFormat>>> rows = {
      {"Qwen 2.5", formatOf("Qwen-Qwen2.5-7B-Instruct.jinja")},
      {"plain ChatML (tools described)", ChatFormat::fromTemplate(plainChatML, "<s>", "</s>")},
  };
  const std::string expected = fileText(fs::path(QUOR_CALL_GRAMMARS_DIR) / "four_tools.gbnf");
  // fileText gives an empty string for a file it cannot open. Stopping here reports that once,
  // instead of as a long text difference for each format.
  ASSERT_FALSE(expected.empty());
  for (const auto& [name, format] : rows) {
    SCOPED_TRACE(name);
    const RenderedChat rendered = format->render({{"user", "Weather in Paris?", {}, {}, {}}}, tools, true);
    TurnCallGrammars calls(tools);
    const CallGrammar& grammar = calls.of(*rendered.answer);
    ASSERT_TRUE(grammar.grammar.has_value());
    // Tools listed as unchecked have their arguments examined after parsing instead of by the
    // grammar. None may be listed, so all four schemas must be ones the grammar can express.
    EXPECT_TRUE(grammar.uncheckedTools.empty());
    EXPECT_EQ(grammar.grammar->grammar, expected);
  }
}

// A turn renders again after each call; the tools' argument grammars are
// written once for the whole turn, and the grammar a later stretch gets is
// the one its own rendering asks for. A format without a call grammar
// writes none and leaves every tool's arguments to the check.
TEST(ChatFormat, ATurnWritesTheArgumentGrammarsOnceForAllItsStretches) {
  const auto tool = std::make_shared<WeatherTool>();
  const std::string call = R"({"city":"Paris","days":2})";
  const std::string plainChatML =
      "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
      "'<|im_end|>\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";
  // A call of the second stretch as the model writes it, with `days` days.
  const auto qwenCall = [](const std::string& days) {
    // The city differs from the one in the first call, so the text belongs to the second stretch.
    // With "3" the call fits the schema; with "9" it breaks only the upper limit of 7.
    return "<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\": \"Lisbon\", \"days\": " + days +
           "}}\n</tool_call>";
  };
  // `writings` is how often the argument grammars may be written for two renderings: 1 where the
  // format has a call grammar, 0 where it has none. In the latter case the two call texts are left
  // empty and are not used.
  struct Row {
    std::string name;
    std::shared_ptr<const ChatFormat> format;
    std::string secondCall, outsideTheSchema;
    int writings;
  };
  const std::vector<Row> rows = {
      {"Qwen 2.5", formatOf("Qwen-Qwen2.5-7B-Instruct.jinja"), qwenCall("3"), qwenCall("9"), 1},
      {"plain ChatML (tools described)", ChatFormat::fromTemplate(plainChatML, "<s>", "</s>"), qwenCall("3"),
       qwenCall("9"), 1},
      {"Llama 3.2", formatOf("meta-llama-Llama-3.2-3B-Instruct.jinja"), "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ChatMessage> messages = {{"user", "Weather in Paris and Lisbon?", {}, {}, {}}};
    TurnCallGrammars turn({tool});
    // Nothing here keeps the rendered answer after this statement, yet `first` is read again after
    // the second request. A call grammar must therefore not depend on the answer format it was
    // made from, and a later `of` must leave earlier results valid.
    const CallGrammar& first = turn.of(*row.format->render(messages, {tool}, true).answer);
    messages.push_back({"assistant", "", {{"call00001", "weather", call}}, {}, {}});
    messages.push_back({"tool", "Sunny.", {}, "weather", "call00001"});
    const RenderedChat second = row.format->render(messages, {tool}, true);
    const CallGrammar& later = turn.of(*second.answer);
    // Two grammars have been asked for by now, so a count of 1 shows that the second request
    // reused what the first had written.
    EXPECT_EQ(turn.argumentGrammarWritings(), row.writings);

    // A second object that has seen only the later rendering gives the yardstick: reuse within a
    // turn must not change the grammar, its triggers or the list of unchecked tools.
    TurnCallGrammars fresh({tool});
    const CallGrammar& expected = fresh.of(*second.answer);
    ASSERT_EQ(later.grammar.has_value(), expected.grammar.has_value());
    EXPECT_EQ(later.uncheckedTools, expected.uncheckedTools);
    EXPECT_EQ(first.uncheckedTools, expected.uncheckedTools);
    // Without a grammar nothing can be matched. What is left to prove is that the tool is named as
    // unchecked, so its arguments are still examined after parsing.
    if (!later.grammar) {
      EXPECT_EQ(later.uncheckedTools, std::vector<std::string>{"weather"});
      continue;
    }
    EXPECT_EQ(later.grammar->grammar, expected.grammar->grammar);
    EXPECT_EQ(later.grammar->triggerPatterns, expected.grammar->triggerPatterns);
    const auto matcher = GrammarMatcher::parse(later.grammar->grammar);
    ASSERT_TRUE(matcher.has_value());
    EXPECT_TRUE(matcher->accepts(row.secondCall)) << later.grammar->grammar;
    EXPECT_FALSE(matcher->accepts(row.outsideTheSchema)) << row.outsideTheSchema;
  }
}

// Each stretch of a turn gets its own sampler, but llama.cpp reads the call
// grammar once: a stretch follows the grammar the first one read, from its
// start, and still holds its call to the tool's schema.
TEST(ChatFormat, ATurnReadsTheCallGrammarOnceForAllItsStretches) {
  ensureLlamaRuntime();
  const test_support::ScratchFolder folder("quor-call-grammar");
  // The sampler needs a real vocabulary to turn tokens into text. The small model is written to a
  // scratch folder declared before it is loaded, so the model is freed before the folder goes
  // away.
  test_support::TestModel model;
  model.write(folder.path() / "model.gguf");
  llama_model_params parameters = llama_model_default_params();
  // Only the vocabulary is read, as nothing is generated here and the weights would serve no
  // purpose.
  parameters.vocab_only = true;
  const std::unique_ptr<llama_model, decltype(&llama_model_free)> loaded(
      llama_model_load_from_file((folder.path() / "model.gguf").c_str(), parameters), &llama_model_free);
  ASSERT_NE(loaded, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(loaded.get());
  // llama_tokenize returns a negative number when the buffer is too small. That becomes an empty
  // list here, so taking the first token with at(0) throws instead of reading past the end.
  // Special tokens are not parsed, so a tag such as "<tool_call>" goes in as ordinary text.
  const auto tokens = [&](const std::string& text) {
    std::vector<llama_token> result(text.size() + 8);
    const int count = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), result.data(),
                                     static_cast<int32_t>(result.size()), /*add_special=*/false,
                                     /*parse_special=*/false);
    result.resize(static_cast<size_t>(std::max(count, 0)));
    return result;
  };

  const auto tool = std::make_shared<WeatherTool>();
  const auto format = formatOf("Qwen-Qwen2.5-7B-Instruct.jinja");
  std::vector<ChatMessage> messages = {{"user", "Weather in Paris and Lisbon?", {}, {}, {}}};
  const auto firstFormat = format->render(messages, {tool}, true).answer;
  messages.push_back({"assistant", "", {{"call00001", "weather", R"({"city":"Paris","days":2})"}}, {}, {}});
  messages.push_back({"tool", "Sunny.", {}, "weather", "call00001"});
  const auto laterFormat = format->render(messages, {tool}, true).answer;
  // The rest of the test relies on the grammar being lazy: it takes hold only once a trigger
  // appears. Otherwise the free text before the call would be refused, and the quiet stretch at
  // the end could not do without the grammar.
  ASSERT_TRUE(firstFormat->params.grammar_lazy);

  TurnCallGrammars turn({tool});
  // Ends exactly where the number of days is due, the point at which the schema's range decides
  // which token may follow.
  const std::string opening =
      "Let me look.\n<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\": \"Lisbon\", \"days\": ";
  // Two stretches, each up to the number of days; the second is a fresh
  // sampler that must start at the grammar's start, not where the first was.
  const std::vector<std::shared_ptr<const AnswerFormat>> stretches = {firstFormat, laterFormat};
  for (size_t stretch = 0; stretch < stretches.size(); ++stretch) {
    SCOPED_TRACE("stretch " + std::to_string(stretch));
    // Each stretch gets a new GrammarState, while the turn object is shared. Progress through the
    // grammar thus belongs to the stretch, and the grammar that was read belongs to the turn.
    const Sampler sampler = turn.constraint(stretches[stretch], vocab, std::make_shared<GrammarState>());
    ASSERT_NE(sampler, nullptr);
    // Tokens go in one at a time and in order, since each moves the sampler on. The assertion
    // stops at the first refusal, as later answers would say nothing about the position after the
    // whole opening.
    for (const llama_token token : tokens(opening)) ASSERT_TRUE(constraintAccepts(sampler.get(), token));
    // Both questions are put at the same position, directly after "days": 3 lies within 1 to 7 and
    // 9 does not. In the second stretch this also shows that the reused grammar still limits the
    // value.
    EXPECT_TRUE(constraintAllows(sampler.get(), tokens("3").at(0)));
    EXPECT_FALSE(constraintAllows(sampler.get(), tokens("9").at(0)));
    // Checked inside the loop, so it must be 1 after the first stretch, which shows the grammar
    // was really read, and still 1 after the second, which shows it was not read again.
    EXPECT_EQ(turn.callGrammarReadings(), 1);
  }
  EXPECT_EQ(turn.argumentGrammarWritings(), 1);

  // A stretch that never starts a call reads nothing.
  TurnCallGrammars quiet({tool});
  // A new turn object is used because the count of the first one is already 1. The text holds no
  // trigger, so the lazy grammar is not needed and the count stays at 0.
  const Sampler sampler = quiet.constraint(firstFormat, vocab, std::make_shared<GrammarState>());
  for (const llama_token token : tokens("Sunny all week.")) ASSERT_TRUE(constraintAccepts(sampler.get(), token));
  EXPECT_EQ(quiet.callGrammarReadings(), 0);
}

// Arguments a format writes as XML-like parameters are held to the schema
// after parsing; members come out in the schema's order.
TEST(ChatFormat, ParsedArgumentsAreCheckedAgainstTheToolsSchema) {
  const WeatherTool tool;
  // An accepted value comes back compact and in "x-order" order, as the first row shows. Seven
  // days is the inclusive upper limit and passes; 9 does not. The other refusals are a missing
  // member, a number where a string is due, a member the schema does not list, an array in place
  // of the object, and text that is not JSON.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {R"({"days": 2, "city": "Paris"})", R"({"city":"Paris","days":2})"},
      {R"({"city":"Paris","days":7})", R"({"city":"Paris","days":7})"},
      {R"({"city":"Paris","days":9})", std::nullopt},
      {R"({"city":"Paris"})", std::nullopt},
      {R"({"city":3,"days":2})", std::nullopt},
      {R"({"city":"Paris","days":2,"wind":true})", std::nullopt},
      {R"([1])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [arguments, expected] : rows) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(checkedArguments(tool.parameters(), arguments), expected);
  }
}

// The members of parsed arguments go in the order the grammar writes them,
// wherever the grammar finds that order: behind "$ref", in "allOf", in the
// "anyOf" alternative the value fits, at a tuple's position.
TEST(ChatFormat, ParsedArgumentsTakeTheGrammarsMemberOrderThroughReferences) {
  // "P" wants "a" before "b" and is reached in four ways: directly, through "allOf", as the second
  // "anyOf" alternative, and as the first tuple item. No outer member is required, so a row can
  // use just one of them.
  class NestedTool : public Tool {
   public:
    std::string name() const override { return "nested"; }
    std::string description() const override { return ""; }
    GenerationSchema parameters() const override {
      return GenerationSchema(GenerationSchema::DecodedFromJSON{
          R"({"$defs":{"P":{"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"integer"}},)"
          R"("required":["a","b"],"x-order":["a","b"],"additionalProperties":false}},"type":"object",)"
          R"("properties":{"ref":{"$ref":"#/$defs/P"},"all":{"allOf":[{"$ref":"#/$defs/P"}]},)"
          R"("any":{"anyOf":[{"type":"string"},{"$ref":"#/$defs/P"}]},)"
          R"("tuple":{"type":"array","prefixItems":[{"$ref":"#/$defs/P"}],"items":false}},)"
          R"("x-order":["ref","all","any","tuple"],"additionalProperties":false})"});
    }
    std::string call(const GeneratedContent&) override { return ""; }
  };
  const NestedTool tool;
  // The inputs write "b" before "a" so that the reordering shows. The sixth row also has "any"
  // before "ref" and must come back the other way round, so order is applied at both levels. The
  // last three are refused: "b" is a string, "b" is missing, and the tuple has a second item
  // although "items" is false.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {R"({"ref":{"b":2,"a":1}})", R"({"ref":{"a":1,"b":2}})"},
      {R"({"all":{"b":2,"a":1}})", R"({"all":{"a":1,"b":2}})"},
      {R"({"any":{"b":2,"a":1}})", R"({"any":{"a":1,"b":2}})"},
      {R"({"any":"x"})", R"({"any":"x"})"},
      {R"({"tuple":[{"b":2,"a":1}]})", R"({"tuple":[{"a":1,"b":2}]})"},
      {R"({"any":{"b":2,"a":1},"ref":{"b":3,"a":4}})", R"({"ref":{"a":4,"b":3},"any":{"a":1,"b":2}})"},
      {R"({"ref":{"b":"2","a":1}})", std::nullopt},
      {R"({"ref":{"a":1}})", std::nullopt},
      {R"({"tuple":[{"b":2,"a":1},{"b":2,"a":1}]})", std::nullopt},
  };
  for (const auto& [arguments, expected] : rows) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(checkedArguments(tool.parameters(), arguments), expected);
  }
}

// A tool's parameters as templates are shown them: references inlined,
// properties in "x-order" order (names it repeats or lacks, and entries that
// are no names, change nothing), written compactly; text that is no JSON
// stays as given. The system message that describes tools takes a compact
// schema as it is, and says the same as when it reads the schema anew.
TEST(ChatFormat, ToolParametersAreShownInOrderWithReferencesInlined) {
  // `shown` is the text a template gets to see. `compact` says whether that text is schema JSON
  // already in its final form, which withToolsDescribed may then insert without parsing it.
  struct Row {
    std::string name, schema;
    std::string shown;
    bool compact;
  };
  const std::vector<Row> rows = {
      {"spaced", R"( { "type" : "object" , "properties" : { "q" : { "type" : "string" } } } )",
       R"({"type":"object","properties":{"q":{"type":"string"}}})", true},
      {"ordered at two depths",
       R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"number","maximum":1000.5},)"
       R"("c":{"type":"object","properties":{"y":{"type":"string"},"x":{"type":"boolean"}},"x-order":["x","y"]}},)"
       R"("x-order":["c","c","zz",3,"a"]})",
       R"({"type":"object","properties":{"c":{"type":"object","properties":{"x":{"type":"boolean"},)"
       R"("y":{"type":"string"}},"x-order":["x","y"]},"a":{"type":"integer"},"b":{"type":"number","maximum":1000.5}},)"
       R"("x-order":["c","c","zz",3,"a"]})",
       true},
      {"referenced", R"({"$defs":{"w":{"type":"string","enum":["a","b"]}},"type":"object",)"
                     R"("properties":{"word":{"$ref":"#/$defs/w","description":"the word"}}})",
       R"({"type":"object","properties":{"word":{"type":"string","enum":["a","b"],"description":"the word"}}})", true},
      {"the word definitions in a text", R"({"type":"string","description":"no definitions, caf\u00e9 \"x\""})",
       R"({"type":"string","description":"no definitions, café \"x\""})", true},
      {"no JSON", R"({"type":"object",)", R"({"type":"object",)", false},
      {"keys spelled with escapes",
       R"({"\u0024defs":{"w":{"type":"string"}},"type":"object","properties":{"b":{"\u0024ref":"#/\u0024defs/w"},)"
       R"("a":{"type":"integer"}},"x\u002dorder":["a","b"]})",
       R"({"type":"object","properties":{"a":{"type":"integer"},"b":{"type":"string"}},"x-order":["a","b"]})", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ShownParameters shown = shownParameters(row.schema);
    EXPECT_EQ(shown.text, row.shown);
    EXPECT_EQ(shown.compact, row.compact);
    const std::vector<ChatMessage> messages = {{"user", "Hello.", {}, {}, {}}};
    // The same text is described twice, once with its own compact flag and once with the flag off,
    // which forces the schema to be parsed. Equal content shows that the shortcut changes speed
    // and not wording.
    const std::vector<ChatMessage> taken =
        withToolsDescribed(messages, {{"look_up", "Looks \"it\" up", shown.text, shown.compact}});
    const std::vector<ChatMessage> read =
        withToolsDescribed(messages, {{"look_up", "Looks \"it\" up", shown.text, false}});
    // One user message goes in and two come out, because the description of the tools is put in
    // front as a message of its own.
    ASSERT_EQ(taken.size(), 2u);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(taken.front().content, read.front().content);
    // Text that is no JSON cannot be placed inside the tool's JSON object without breaking it, so
    // the description shows an empty object there.
    const std::string expected = row.compact ? shown.text : "{}";
    EXPECT_NE(taken.front().content.find(R"({"type":"function","function":{"name":"look_up","description":)"
                                         R"("Looks \"it\" up","parameters":)" +
                                         expected + "}}"),
              std::string::npos)
        << taken.front().content;
  }
}

// Where the template shows no tools, answers are read in the <tool_call>
// convention: the reading kept per set of names is the one the chat layer
// makes of the convention's template for those names, parser and all.
TEST(ChatFormat, DescribedToolsAreReadAsTheChatLayerReadsTheConvention) {
  // Differs from WeatherTool in name only. The reference below uses an empty description and a
  // bare object schema, so agreement shows that the reading depends on the tools' names and not on
  // the rest of their definition.
  class Named : public WeatherTool {
   public:
    explicit Named(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }

   private:
    std::string name_;
  };
  const std::string plainChatML =
      "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
      "'<|im_end|>\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";
  const auto format = ChatFormat::fromTemplate(plainChatML, "<s>", "</s>");
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("tool_" + std::to_string(i));
  // The sets cover a single name, names with a hyphen, a dot and an underscore, and a longer list
  // of twenty, where one name such as "tool_1" is the beginning of another, "tool_10".
  const std::vector<std::vector<std::string>> rows = {{"weather"}, {"get-weather", "a.b", "x_1"}, twenty};
  for (const std::vector<std::string>& names : rows) {
    SCOPED_TRACE(names.front() + ", " + std::to_string(names.size()) + " names");
    Tools tools;
    std::vector<common_chat_tool> bare;
    for (const std::string& name : names) {
      tools.push_back(std::make_shared<Named>(name));
      bare.push_back({name, "", R"({"type":"object"})"});
    }
    const RenderedChat rendered = format->render({{"user", "Weather?", {}, {}, {}}}, tools, true);
    const auto convention = common_chat_templates_init(nullptr, kToolCallConventionTemplate, "", "");
    common_chat_templates_inputs inputs;
    // The conversation differs on purpose from the one rendered above. A reading kept per set of
    // names is only valid if the messages have no influence on the parser or the grammar.
    inputs.messages = {{"user", "Hello.", {}, {}, "", "", ""}};
    inputs.tools = bare;
    inputs.enable_thinking = false;
    inputs.reasoning_format = COMMON_REASONING_FORMAT_AUTO;
    inputs.parallel_tool_calls = true;
    // A value-initialised time point is a fixed instant, so the reference does not change with the
    // time of the run.
    inputs.now = {};
    const common_chat_params expected = common_chat_templates_apply(convention.get(), inputs);
    const common_chat_params& read = rendered.answer->params;
    EXPECT_EQ(read.format, expected.format);
    EXPECT_EQ(read.parser, expected.parser);
    EXPECT_EQ(read.grammar, expected.grammar);
    EXPECT_EQ(read.grammar_lazy, expected.grammar_lazy);
    EXPECT_EQ(read.generation_prompt, expected.generation_prompt);
    EXPECT_EQ(read.preserved_tokens, expected.preserved_tokens);
    EXPECT_EQ(read.additional_stops, expected.additional_stops);
    // The sizes have to agree before the loop indexes both lists by the same number, so this one
    // is an assertion and ends the test.
    ASSERT_EQ(read.grammar_triggers.size(), expected.grammar_triggers.size());
    for (size_t i = 0; i < read.grammar_triggers.size(); ++i) {
      EXPECT_EQ(read.grammar_triggers[i].type, expected.grammar_triggers[i].type);
      EXPECT_EQ(read.grammar_triggers[i].value, expected.grammar_triggers[i].value);
    }
    // The parser the answer is read with is the one its written form holds.
    EXPECT_EQ(nlohmann::json::parse(rendered.answer->parserParams.parser.save()), nlohmann::json::parse(expected.parser));
    // The last name is used, which in the long list is "tool_19", so the parser has to know names
    // beyond the first. The call leaves out "days", which the weather schema requires, and is
    // still read: the convention's parser does not hold arguments to the tool's schema.
    const std::string call =
        "<tool_call>\n{\"name\": \"" + names.back() + "\", \"arguments\": {\"city\": \"Lisbon\"}}\n</tool_call>";
    const common_chat_msg message = common_chat_parse(call, false, rendered.answer->parserParams);
    ASSERT_EQ(message.tool_calls.size(), 1u);
    EXPECT_EQ(message.tool_calls[0].name, names.back());
    // The space after the colon is kept, so at this stage the arguments are the model's own text
    // and have not been rewritten as compact JSON.
    EXPECT_EQ(message.tool_calls[0].arguments, R"({"city": "Lisbon"})");
  }
}

// A text holding the stem of the renderer's stand-ins renders like any other,
// byte for byte as the chat layer renders it, and stays plain.
TEST(ChatFormat, AConversationHoldingTheStandInsStemRendersAsTheChatLayerDoes) {
  const std::string word = "QuorTextPlaceholder0Q QuorTextPlaceholder";
  const auto format = formatOf("Qwen-Qwen2.5-7B-Instruct.jinja");
  const RenderedChat rendered =
      format->render({{"system", word, {}, {}, {}}, {"user", word, {}, {}, {}}}, {std::make_shared<WeatherTool>()}, true);
  const std::optional<std::string> expected =
      referencePrompt(fileText(kTemplates / "Qwen-Qwen2.5-7B-Instruct.jinja"),
                      {{"system", word, {}, {}, "", "", ""}, {"user", word, {}, {}, "", "", ""}},
                      {{"weather", "Says the weather <|im_end|> of a city",
                        R"({"type":"object","properties":{"city":{"type":"string"},"days":{"type":"integer","minimum":1,"maximum":7}},)"
                        R"("required":["city","days"],"x-order":["city","days"],"additionalProperties":false})"}});
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(rendered.text(), *expected);
  // Counts plain segments that equal the whole text, one for the system message and one for the
  // user's. Equality is stricter than searching: a segment that also took in neighbouring markup,
  // or held only part of the text, would not count.
  size_t plain = 0;
  for (const ChatSegment& segment : rendered.segments) plain += !segment.isMarkup && segment.text == word;
  EXPECT_EQ(plain, 2u);
}

}  // namespace
}  // namespace platform::lm::llama
