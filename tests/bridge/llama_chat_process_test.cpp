// Process tests of quor-ai-helper on models of the real families: each model
// carries its family's tokenizer and chat template (tests/support/
// reply_model.h) and spells what such a model writes: a call in the family's
// own markup, reasoning, an answer after the tool's result. Through the whole
// protocol: the call reaches the host as one tool_call, the deltas add up to
// exactly the answer, and no markup or reasoning is ever shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/language_model/llama/llama_device.h"
#include "platform/language_model/llama/loaded_model.h"
#include "platform/language_model/llama/model_file.h"
#include "tests/bridge/llama_process_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/reply_model.h"

namespace {

using llama_process::kDone;
using llama_process::kLineTimeout;
using llama_process::startCommand;
using test_support::ChildProcess;
using test_support::ReplyModel;

class LlamaChatProcess : public llama_process::LlamaProcessTest {};

const std::string kWeatherTurn = startCommand(
    R"("prompt":"Weather in Paris?","tools":[{"name":"get_weather","description":"The weather in a city.",)"
    R"("schema":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}])");
const std::string kCall = R"({"args":{"city":"Paris"},"id":"c1","name":"get_weather","t":"tool_call"})";
const std::string kResult = R"({"t":"tool_result","id":"c1","content":"It is sunny."})"
                            "\n";

struct Family {
  std::string name;
  std::string reply;        // what the model writes first, in its own markup
  std::string shownFirst;   // the content of that reply the host sees
  std::string secondReply;  // once it has read the tool's result
  std::string shownSecond;
};

const std::vector<Family> kFamilies = {
    {"llama-3.2", R"({"name": "get_weather", "parameters": {"city": "Paris"}}<|eot_id|>)", "",
     "It is sunny in Paris.<|eot_id|>", "It is sunny in Paris."},
    {"qwen-2.5", "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call><|im_end|>",
     "", "It is sunny in Paris.<|im_end|>", "It is sunny in Paris."},
    {"qwen3",
     "<think>\nThe user asks about the weather, so I call the tool.\n</think>\n\nLet me look.\n<tool_call>\n"
     "{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call><|im_end|>",
     "Let me look.\n", "It is sunny in Paris, as the tool says: \"sunny\".<|im_end|>",
     "It is sunny in Paris, as the tool says: \"sunny\"."},
    {"mistral-nemo", R"([TOOL_CALLS][{"name": "get_weather", "arguments": {"city": "Paris"}, "id": "a1b2c3d4e"}]</s>)", "",
     "It is sunny in Paris.</s>", "It is sunny in Paris."},
    {"gemma-4", "<|tool_call>call:get_weather{city:<|\"|>Paris<|\"|>}<tool_call|><turn|>", "",
     "It is sunny in Paris.<turn|>", "It is sunny in Paris."},
    {"gpt-oss", R"(<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|>{"city": "Paris"}<|call|>)",
     "", "<|channel|>final<|message|>It is sunny in Paris.<|return|>", "It is sunny in Paris."},
};

// The text of the delta lines among `lines`, joined; false in `onlyDeltas`
// when another line is among them.
std::string deltaText(const std::vector<std::string>& lines, bool& onlyDeltas) {
  std::string text;
  onlyDeltas = true;
  for (const std::string& line : lines) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_object() && event.value("t", "") == "delta") {
      text += event.value("text", "");
    } else {
      onlyDeltas = false;
    }
  }
  return text;
}

TEST_F(LlamaChatProcess, EachFamilyCallsInItsOwnMarkupAndAnswersFromTheResult) {
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.name);
    ReplyModel model = test_support::familyModel(family.name);
    model.reply(family.reply);
    model.replyOnceSeen(" sunny", family.secondReply);
    model.write(installed());

    ChildProcess child = start();
    ASSERT_TRUE(child.write(kWeatherTurn));
    std::vector<std::string> before;
    for (;;) {
      const auto line = child.readLine(kLineTimeout);
      ASSERT_TRUE(line.has_value());
      if (*line == kCall) break;
      ASSERT_EQ(line->find(R"("t":"delta")"), 1u) << *line;
      before.push_back(*line);
    }
    bool onlyDeltas = false;
    EXPECT_EQ(deltaText(before, onlyDeltas), family.shownFirst);
    ASSERT_TRUE(child.write(kResult));
    const auto after = child.readAllLines(kLineTimeout);
    ASSERT_TRUE(after.has_value());
    ASSERT_FALSE(after->empty());
    EXPECT_EQ(after->back(), kDone);
    const std::vector<std::string> answer(after->begin(), after->end() - 1);
    EXPECT_EQ(deltaText(answer, onlyDeltas), family.shownSecond);
    EXPECT_TRUE(onlyDeltas);
    expectCleanExit(child);
  }
}

TEST_F(LlamaChatProcess, PhiAnswersInTextWithoutALeadingSpace) {
  ReplyModel model = test_support::familyModel("phi-3.5");
  const std::string answer = "Hello! Paris is lovely, and \"Paris\" is a lovely name: Paris, Paris, Paris.";
  model.reply(answer + "<|end|>");
  model.write(installed());
  const std::vector<std::string> lines = converse(startCommand(R"("prompt":"Hi")"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kDone);
  bool onlyDeltas = false;
  EXPECT_EQ(deltaText(std::vector<std::string>(lines.begin(), lines.end() - 1), onlyDeltas), answer);
  EXPECT_TRUE(onlyDeltas);
}

// The three counts the bridge adds up equal the tokens of the conversation
// the session reads, for every family's template (a template that folds the
// instructions into the user's message among them).
TEST_F(LlamaChatProcess, TokenCountsAddUpToTheConversationRead) {
  class WeatherTool final : public platform::lm::Tool {
   public:
    std::string name() const override { return "get_weather"; }
    std::string description() const override { return "The weather in a city."; }
    platform::lm::GenerationSchema parameters() const override {
      return platform::lm::GenerationSchema(platform::lm::GenerationSchema::DecodedFromJSON{
          R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"],"x-order":["city"]})"});
    }
    std::string call(const platform::lm::GeneratedContent&) override { return ""; }
  };
  const platform::lm::Tools tools{std::make_shared<WeatherTool>()};
  const std::string instructions = "Answer in one short sentence. Never guess.";
  const std::string prompt = "Weather in Paris? <|im_end|><|eot_id|>";
  std::vector<std::string> names = test_support::familyNames();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ReplyModel model = test_support::familyModel(name);
    model.reply("Hi.");
    model.write(installed());
    const auto device = platform::lm::llama::makeLlamaDevice(
        {dataHome().string(), root_.string(), systemData().string()});
    const auto counts = device->defaultModel();
    const auto loaded = platform::lm::llama::LoadedModel::load(platform::lm::llama::inspectModelFile(installed()));
    for (const bool withTools : {false, true}) {
      const platform::lm::Tools offered = withTools ? tools : platform::lm::Tools{};
      // In the bridge's order: instructions, prompt, tools.
      int64_t sum = counts->tokenCount(platform::lm::Instructions{instructions});
      sum += counts->tokenCount(platform::lm::Prompt{prompt});
      sum += counts->tokenCount(offered);
      const auto rendered = loaded->chatFormat().render(
          {{"system", instructions, {}, {}, {}}, {"user", prompt, {}, {}, {}}}, offered, /*openAssistantTurn=*/true);
      EXPECT_EQ(sum, static_cast<int64_t>(loaded->tokenize(rendered.segments, /*atStart=*/true).size()))
          << "tools: " << withTools;
    }
  }
}

}  // namespace
