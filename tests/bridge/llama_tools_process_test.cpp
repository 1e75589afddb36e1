// Process tests of quor-ai-helper's structured answers and tool calls on a
// real model run by llama.cpp: generated models (tests/support/test_model.h)
// whose answers are known, the whole protocol spoken, whole lines compared.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/bridge/llama_process_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_model.h"
#include "tests/support/tool_calling_model.h"

namespace {

using llama_process::delta;
using llama_process::kDone;
using llama_process::kLineTimeout;
using llama_process::startCommand;
using test_support::ChildProcess;
using test_support::TestModel;
using test_support::toolCallingTemplate;
using test_support::weatherModel;

class LlamaToolsProcess : public llama_process::LlamaProcessTest {};

// ---- Structured answers ------------------------------------------------------

const std::string kOrderSchema =
    R"({"type":"object","properties":{"tags":{"type":"array","items":{"type":"string"},"maxItems":2},)"
    R"("name":{"enum":["red","green"]},"count":{"type":"integer","minimum":1,"maximum":5},)"
    R"("box":{"type":"object","properties":{"open":{"type":"boolean"}},"required":["open"]}},)"
    R"("required":["name","count","tags","box"]})";
const std::string kOrderAnswer = R"({\"name\":\"red\",\"count\":3,\"tags\":[\"a\"],\"box\":{\"open\":true}})";

TEST_F(LlamaToolsProcess, StructuredAnswersFollowTheSchemaWhetherOrNotTheModelAgrees) {
  struct Row {
    std::string name;
    std::string count;  // what the model would write for "count"
  };
  for (const Row& row : std::vector<Row>{{"the model agrees", "3"}, {"the grammar overrules the model", "9"}}) {
    SCOPED_TRACE(row.name);
    TestModel model;
    model.answer({R"({"name":)", R"("red")", R"(,"count":)", row.count, R"(,"tags":)", R"(["a"])", R"(,"box":)",
                  R"({"open":)", "true", "}}"});
    // 9 is above the schema's maximum: the grammar leaves the model its
    // second choice, 3, which goes on as the first answer does.
    model.preferNext(model.token(R"(,"count":)"), model.token("3"));
    model.follow(model.token("3"), model.token(R"(,"tags":)"));
    install(model);
    EXPECT_EQ(converse(startCommand(R"("prompt":"An order?","response_schema":)" + kOrderSchema)),
              (std::vector<std::string>{delta(kOrderAnswer), kDone}));
  }
}

TEST_F(LlamaToolsProcess, ASchemaTheGrammarCannotFollowExactlyTakesTheFallback) {
  // "not" has no exact grammar, so the decoder refuses the schema and the
  // bridge assembles the node tree instead, which reads no "not".
  TestModel model;
  model.answer({R"({"city":)", R"("Paris")", "}"});
  install(model);
  EXPECT_EQ(converse(startCommand(
                R"("prompt":"Where?","response_schema":{"type":"object","properties":{"city":{"type":"string","not":{"const":""}}},"required":["city"]})")),
            (std::vector<std::string>{delta(R"({\"city\":\"Paris\"})"), kDone}));
}

// What Pydantic's Order.model_json_schema() writes for an order of an item
// (nested model) and a tree of labels (recursive model):
//   class Item(BaseModel): name: str = Field(min_length=1, max_length=20); qty: int = Field(ge=1, le=9)
//   class Node(BaseModel): label: str; children: list["Node"] = []
//   class Order(BaseModel): item: Item; tree: Node; note: Optional[str] = None
const std::string kPydanticOrderSchema =
    R"({"$defs":{"Item":{"properties":{"name":{"maxLength":20,"minLength":1,"title":"Name","type":"string"},)"
    R"("qty":{"maximum":9,"minimum":1,"title":"Qty","type":"integer"}},"required":["name","qty"],"title":"Item",)"
    R"("type":"object"},"Node":{"properties":{"label":{"title":"Label","type":"string"},"children":{"default":[],)"
    R"("items":{"$ref":"#/$defs/Node"},"title":"Children","type":"array"}},"required":["label"],"title":"Node",)"
    R"("type":"object"}},"properties":{"item":{"$ref":"#/$defs/Item"},"tree":{"$ref":"#/$defs/Node"},)"
    R"("note":{"anyOf":[{"type":"string"},{"type":"null"}],"default":null,"title":"Note"}},)"
    R"("required":["item","tree"],"title":"Order","type":"object"})";
// The pieces of an order, each its own token; "qty" is the fifth.
const std::vector<std::string> kOrderPieces = {R"({"item":)", R"({"name":)", R"("pen")", R"(,"qty":)", "2",
                                               R"(},"tree":)", R"({"label":)", R"("a")", R"(,"children":)",
                                               R"([{"label":)", R"("b")", "}]}}"};

TEST_F(LlamaToolsProcess, APydanticSchemaWithReferencesIsAnsweredUnderItsOwnGrammar) {
  // Before references were followed, the fallback made "item" an empty
  // object and no order could be answered.
  struct Row {
    std::string name;
    std::string quantity;  // what the model would write for "qty"
  };
  for (const Row& row : std::vector<Row>{{"the model agrees", "2"}, {"the grammar overrules the model", "12"}}) {
    SCOPED_TRACE(row.name);
    TestModel model;
    std::vector<std::string> pieces = kOrderPieces;
    pieces[4] = row.quantity;
    model.answer(pieces);
    // 12 is above the maximum: the grammar leaves the second choice, 2.
    model.preferNext(model.token(R"(,"qty":)"), model.token("2"));
    model.follow(model.token("2"), model.token(R"(},"tree":)"));
    install(model);
    EXPECT_EQ(converse(startCommand(R"("prompt":"An order?","response_schema":)" + kPydanticOrderSchema)),
              (std::vector<std::string>{
                  delta(R"({\"item\":{\"name\":\"pen\",\"qty\":2},\"tree\":{\"label\":\"a\",\"children\":[{\"label\":\"b\"}]}})"),
                  kDone}));
  }
}

// ---- Tool calls ------------------------------------------------------------------

const std::string kWeatherTurn = startCommand(
    R"("prompt":"Weather in Paris?","tools":[{"name":"weather","description":"Weather of a city",)"
    R"("schema":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}])");
const std::string kWeatherCall = R"({"args":{"city":"Paris"},"id":"c%","name":"weather","t":"tool_call"})";
const std::string kLookDelta = delta("Let me look.");

std::string weatherCall(int id) {
  std::string call = kWeatherCall;
  call.replace(call.find('%'), 1, std::to_string(id));
  return call;
}
std::string toolResult(int id, const std::string& content) {
  return R"({"t":"tool_result","id":"c)" + std::to_string(id) + R"(","content":")" + content + "\"}\n";
}

// The bridge, started once the weather model is installed.
ChildProcess startOnWeatherModel(const LlamaToolsProcess& test) {
  TestModel model = weatherModel();
  test.install(model);
  return test.start();
}

// Reads the model's words before its call, then call number `id`; false, with
// the failure reported, when either line is not what it should be.
bool readsLookAndCall(ChildProcess& child, int id) {
  const auto look = child.readLine(kLineTimeout);
  const auto call = child.readLine(kLineTimeout);
  EXPECT_EQ(look, kLookDelta);
  EXPECT_EQ(call, weatherCall(id));
  return look == kLookDelta && call == weatherCall(id);
}

TEST_F(LlamaToolsProcess, AToolWhoseArgumentsArePydanticsSchemaIsCalledWithAFollowingValue) {
  TestModel model;
  model.setChatTemplate(toolCallingTemplate());
  std::vector<std::string> call = {"<tool_call>\n", R"({"name": "order", "arguments": )"};
  call.insert(call.end(), kOrderPieces.begin(), kOrderPieces.end());
  call.insert(call.end(), {"}", "\n</tool_call>"});
  model.answer(call);
  model.answerOnceSeen(model.byteToken(0x80), {"Ordered."});
  model.setContextLength(4096);
  install(model);
  ChildProcess child = start();
  ASSERT_TRUE(child.write(startCommand(R"("prompt":"Order a pen.","tools":[{"name":"order","description":"Places an order",)"
                                       R"("schema":)" + kPydanticOrderSchema + "}]")));
  EXPECT_EQ(child.readLine(kLineTimeout),
            R"({"args":{"item":{"name":"pen","qty":2},"tree":{"children":[{"label":"b"}],"label":"a"}},"id":"c1","name":"order","t":"tool_call"})");
  ASSERT_TRUE(child.write(R"({"t":"tool_result","id":"c1","content":"☀ placed"})" "\n"));
  EXPECT_EQ(child.readAllLines(kLineTimeout), (std::vector<std::string>{delta("Ordered."), kDone}));
  expectCleanExit(child);
}

TEST_F(LlamaToolsProcess, ACallGoesToTheHostAndItsResultReachesTheModel) {
  ChildProcess child = startOnWeatherModel(*this);
  ASSERT_TRUE(child.write(kWeatherTurn));
  ASSERT_TRUE(readsLookAndCall(child, 1));
  ASSERT_TRUE(child.write(toolResult(1, "☀ 21 °C")));
  EXPECT_EQ(child.readAllLines(kLineTimeout),
            (std::vector<std::string>{delta("It is sunny"), delta(" in Paris."), kDone}));
  expectCleanExit(child);
}

TEST_F(LlamaToolsProcess, TwoCallsInOneTurn) {
  ChildProcess child = startOnWeatherModel(*this);
  ASSERT_TRUE(child.write(kWeatherTurn));
  ASSERT_TRUE(readsLookAndCall(child, 1));
  // A result without the sun: the model looks again.
  ASSERT_TRUE(child.write(toolResult(1, "rain")));
  ASSERT_TRUE(readsLookAndCall(child, 2));
  ASSERT_TRUE(child.write(toolResult(2, "☀")));
  EXPECT_EQ(child.readAllLines(kLineTimeout),
            (std::vector<std::string>{delta("It is sunny"), delta(" in Paris."), kDone}));
  expectCleanExit(child);
}

TEST_F(LlamaToolsProcess, CancelWhileACallWaitsEndsWithDone) {
  ChildProcess child = startOnWeatherModel(*this);
  ASSERT_TRUE(child.write(kWeatherTurn));
  ASSERT_TRUE(readsLookAndCall(child, 1));
  ASSERT_TRUE(child.write("{\"t\":\"cancel\"}\n"));
  EXPECT_EQ(child.readAllLines(kLineTimeout), (std::vector<std::string>{kDone}));
  expectCleanExit(child);
}

TEST_F(LlamaToolsProcess, AModelThatKeepsCallingEndsWithAnError) {
  ChildProcess child = startOnWeatherModel(*this);
  ASSERT_TRUE(child.write(kWeatherTurn));
  for (int id = 1; id <= 8; ++id) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(readsLookAndCall(child, id));
    ASSERT_TRUE(child.write(toolResult(id, "rain")));
  }
  EXPECT_EQ(child.readAllLines(kLineTimeout),
            (std::vector<std::string>{
                kLookDelta,
                R"({"kind":"decoding","message":"the model called tools more than 8 times in one answer","t":"error"})"}));
  expectCleanExit(child);
}

TEST_F(LlamaToolsProcess, TextThatOnlyBeginsLikeACallIsShownOnceItIsNot) {
  TestModel model;
  model.setChatTemplate(toolCallingTemplate());
  model.answer({"x ", "<tool", "s>"});
  model.setContextLength(4096);
  install(model);
  EXPECT_EQ(converse(kWeatherTurn), (std::vector<std::string>{delta("x "), delta("<tools>"), kDone}));
}

}  // namespace
