// The tool-call convention: the grammar of a call (a known tool's name and
// arguments of its schema, between the markers) held to llama.cpp's own
// matcher, reading a call back, and the texts put into the conversation.
#include "platform/language_model/llama/tool_convention.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/llama_grammar/grammar_acceptor.h"

namespace platform::lm::llama {
namespace {

// Stands in for a real tool with a chosen name and schema. The grammar and the texts need only
// name, description and parameters, so call() returns an empty string and no test here runs it.
class FixedTool : public Tool {
 public:
  FixedTool(std::string name, GenerationSchema parameters) : name_(std::move(name)), parameters_(std::move(parameters)) {}
  std::string name() const override { return name_; }
  // The inner quotes matter: the system message must show them escaped as \"hi\" for its JSON to
  // stay well formed.
  std::string description() const override { return "Says \"hi\""; }
  GenerationSchema parameters() const override { return parameters_; }
  std::string call(const GeneratedContent&) override { return ""; }

 private:
  std::string name_;
  GenerationSchema parameters_;
};

Tools twoTools() {
  // This schema is decoded from JSON while the one below is assembled in code, so both ways of
  // building one pass through the grammar and the system text.
  const GenerationSchema weather(GenerationSchema::DecodedFromJSON{
      R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"],"x-order":["city"]})"});
  // Both bounds are inclusive: the grammar test takes 20 and refuses 21.
  const DynamicGenerationSchema sides = DynamicGenerationSchema::value(
      ValueType::integer, {{GenerationGuide::Kind::minimum, 2}, {GenerationGuide::Kind::maximum, 20}});
  std::vector<DynamicGenerationSchema::Property> properties;
  // The final true makes the property optional, which is why a roll call with empty arguments is
  // taken and the schema text ends in an empty required list.
  properties.push_back({"sides", std::string("faces"), sides, true});
  const GenerationSchema roll(GenerationSchema::Assembled{DynamicGenerationSchema::object("roll", std::string("Rolls a die"), properties)});
  // The order counts: the system message is expected to list weather before roll.
  return {std::make_shared<FixedTool>("weather", weather), std::make_shared<FixedTool>("roll", roll)};
}

TEST(ToolConventionTest, ACallNamesAKnownToolWithArgumentsOfItsSchema) {
  const std::optional<quor::test::GrammarAcceptor> grammar =
      quor::test::GrammarAcceptor::parse(toolCallGrammar(twoTools()));
  // Stops here if the grammar text does not parse, since the loops below dereference the optional.
  ASSERT_TRUE(grammar.has_value());
  // White space is free next to the markers and after colons and commas, so the compact and the
  // spaced call both pass.
  const std::vector<std::string> taken = {
      R"(<tool_call>{"name":"weather","arguments":{"city":"Paris"}}</tool_call>)",
      "<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>",
      R"(<tool_call>{"name":"roll","arguments":{}}</tool_call>)",
      R"(<tool_call>{"name":"roll","arguments":{"sides":20}}</tool_call>)",
  };
  // Each text breaks one rule: an unknown tool, a missing required city, 21 above the maximum,
  // arguments before name, no closing marker, no markers.
  const std::vector<std::string> refused = {
      R"(<tool_call>{"name":"search","arguments":{}}</tool_call>)",
      R"(<tool_call>{"name":"weather","arguments":{}}</tool_call>)",
      R"(<tool_call>{"name":"roll","arguments":{"sides":21}}</tool_call>)",
      R"(<tool_call>{"arguments":{},"name":"roll"}</tool_call>)",
      R"(<tool_call>{"name":"roll","arguments":{}})",
      R"({"name":"roll","arguments":{}})",
  };
  for (const std::string& text : taken) EXPECT_TRUE(grammar->accepts(text)) << text;
  for (const std::string& text : refused) EXPECT_FALSE(grammar->accepts(text)) << text;
}

TEST(ToolConventionTest, CallsReadBackAndRenderAsTheConventionSays) {
  struct Row {
    std::string text;
    std::optional<ToolCall> call;
  };
  // Reading back is looser than the grammar: parseToolCall gets the text alone, so it cannot check
  // tools or schemas and [1,2] passes. A missing arguments member, a name that is not a string or
  // a missing marker gives nullopt.
  const std::vector<Row> rows = {
      {"<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call>",
       ToolCall{"weather", R"({"city":"Paris"})"}},
      {R"(<tool_call>{"name":"roll","arguments":[1,2]}</tool_call>)", ToolCall{"roll", "[1,2]"}},
      {R"(<tool_call>{"name":"roll"}</tool_call>)", std::nullopt},
      {R"(<tool_call>{"name":3,"arguments":{}}</tool_call>)", std::nullopt},
      {R"(<tool_call>{"name":"roll","arguments":{})", std::nullopt},
      {R"({"name":"roll","arguments":{}}</tool_call>)", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::optional<ToolCall> call = parseToolCall(row.text);
    // Must be fatal: once both sides agree, the check for an empty call is enough to make the two
    // dereferences below valid.
    ASSERT_EQ(call.has_value(), row.call.has_value());
    if (!call) continue;
    EXPECT_EQ(call->name, row.call->name);
    EXPECT_EQ(call->arguments, row.call->arguments);
  }
  // The arguments go in as given, without a space after the inner colon, while the text around
  // them has its own spacing.
  EXPECT_EQ(toolCallText({"weather", R"({"city":"Paris"})"}),
            "<tool_call>\n{\"name\": \"weather\", \"arguments\": {\"city\":\"Paris\"}}\n</tool_call>");
  EXPECT_EQ(toolResponseText("21 °C"), "<tool_response>\n21 °C\n</tool_response>");
}

TEST(ToolConventionTest, TheSystemMessageListsEachToolWithItsSchemaText) {
  const std::string text = toolsSystemText(twoTools());
  // Each tool takes one line of JSON between the markers. In these raw strings a backslash is
  // literal, so the text searched for holds the escaped quotes.
  EXPECT_NE(text.find("<tools>\n"
                      R"({"type":"function","function":{"name":"weather","description":"Says \"hi\"","parameters":)"
                      R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"],"x-order":["city"]}}})"
                      "\n"
                      R"({"type":"function","function":{"name":"roll","description":"Says \"hi\"","parameters":)"
                      R"({"type":"object","title":"roll","description":"Rolls a die","properties":{"sides":{"type":"integer","minimum":2,"maximum":20,"description":"faces"}},"required":[]}}})"
                      "\n</tools>"),
            std::string::npos)
      << text;
  // A blank line joins instructions and tool text only when both exist; with either one empty the
  // other comes back unchanged.
  EXPECT_EQ(systemMessage("Be brief.", twoTools()), "Be brief.\n\n" + text);
  EXPECT_EQ(systemMessage("Be brief.", {}), "Be brief.");
  EXPECT_EQ(systemMessage("", twoTools()), text);
  EXPECT_EQ(toolsSystemText({}), "");
}

}  // namespace
}  // namespace platform::lm::llama
