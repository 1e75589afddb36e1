// Process tests of quor-ai-helper on a real model run by llama.cpp: each test
// writes a small generated model (tests/support/test_model.h) into a
// temporary data folder that the child takes as its XDG data home, then
// speaks the protocol and compares whole lines byte for byte.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/language_model/llama/llama_device.h"
#include "platform/language_model/llama/loaded_model.h"
#include "platform/language_model/llama/model_file.h"
#include "tests/bridge/llama_process_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/test_model.h"
#include "tests/support/tool_calling_model.h"

namespace {

using llama_process::delta;
using llama_process::kDone;
using llama_process::startCommand;
using test_support::ChildProcess;
using test_support::ExitStatus;
using test_support::TestModel;
namespace fs = std::filesystem;

const std::string kStatusCommand = "{\"t\":\"status\"}\n";
const std::string kNotReady = R"({"available":false,"context_tokens":4096,"reason":"model_not_ready","t":"status"})";
const std::string kUnavailable = R"({"kind":"unavailable","message":"model_not_ready","t":"error"})";

std::string readyStatus(int contextTokens) {
  return R"({"available":true,"context_tokens":)" + std::to_string(contextTokens) + R"(,"reason":null,"t":"status"})";
}

class LlamaProcess : public llama_process::LlamaProcessTest {};

// The answer "Grüße aus Köln ☕!": word tokens with two-byte characters, and
// the cup spelled over three byte tokens, reported only once it is whole.
TestModel greetingModel() {
  TestModel model;
  model.answer({"Grüße", " aus", " Köln", " ", "\xE2", "\x98", "\x95", "!"});
  return model;
}
const std::vector<std::string> kGreetingDeltas = {delta("Grüße"), delta(" aus"), delta(" Köln"),
                                                  delta(" "),     delta("☕"),   delta("!")};

TEST_F(LlamaProcess, StatusReadsTheInstalledModelsMetadata) {
  struct Row {
    std::string name;
    std::function<void(const LlamaProcess&)> install;
    std::string status;
  };
  const auto writeText = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  const std::vector<Row> rows = {
      {"no model", [](const LlamaProcess&) {}, kNotReady},
      {"a good model", [](const LlamaProcess& test) { greetingModel().write(test.installed()); }, readyStatus(2048)},
      {"a long trained context is capped",
       [](const LlamaProcess& test) {
         TestModel model = greetingModel();
         model.setContextLength(32768);
         model.write(test.installed());
       },
       readyStatus(8192)},
      {"a model in a system data folder",
       [](const LlamaProcess& test) {
         TestModel model = greetingModel();
         model.setContextLength(1000);
         model.write(test.systemData() / "quor" / "model.gguf");
       },
       readyStatus(1000)},
      {"a symbolic link to a model",
       [](const LlamaProcess& test) {
         greetingModel().write(test.root_ / "elsewhere.gguf");
         fs::create_directories(test.installed().parent_path());
         fs::create_symlink(test.root_ / "elsewhere.gguf", test.installed());
       },
       readyStatus(2048)},
      {"a dangling symbolic link",
       [](const LlamaProcess& test) {
         fs::create_directories(test.installed().parent_path());
         fs::create_symlink(test.root_ / "missing.gguf", test.installed());
       },
       kNotReady},
      {"a truncated model",
       [](const LlamaProcess& test) {
         greetingModel().write(test.installed());
         fs::resize_file(test.installed(), fs::file_size(test.installed()) - 1);
       },
       kNotReady},
      {"an architecture llama.cpp does not know",
       [](const LlamaProcess& test) {
         TestModel model = greetingModel();
         model.setArchitecture("quor-unknown");
         model.write(test.installed());
       },
       kNotReady},
      {"a text file", [&](const LlamaProcess& test) { writeText(test.installed(), "not a model\n"); }, kNotReady},
      {"an empty file", [&](const LlamaProcess& test) { writeText(test.installed(), ""); }, kNotReady},
      {"a folder", [](const LlamaProcess& test) { fs::create_directories(test.installed()); }, kNotReady},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dataHome());
    fs::remove_all(systemData());
    fs::create_directories(dataHome());
    row.install(*this);
    EXPECT_EQ(converse(kStatusCommand + kStatusCommand, true), (std::vector<std::string>{row.status, row.status}));
  }
}

TEST_F(LlamaProcess, TurnOnABrokenModelEndsUnavailable) {
  greetingModel().write(installed());
  fs::resize_file(installed(), fs::file_size(installed()) / 2);
  EXPECT_EQ(converse(startCommand(R"("prompt":"hi")"), false), std::vector<std::string>{kUnavailable});
}

TEST_F(LlamaProcess, StreamsTheAnswerInWholeCharacters) {
  greetingModel().write(installed());
  std::vector<std::string> expected = kGreetingDeltas;
  expected.push_back(kDone);
  EXPECT_EQ(converse(startCommand(R"("instructions":"Be brief.","prompt":"Grüß mich!")"), false), expected);
  EXPECT_EQ(converse(startCommand(R"("prompt":"")"), false), expected);
  // Status first, and history folded into the instructions.
  std::vector<std::string> withStatus = {readyStatus(2048)};
  withStatus.insert(withStatus.end(), expected.begin(), expected.end());
  EXPECT_EQ(converse(kStatusCommand + startCommand(R"("history":[{"role":"user","text":"Hallo"}],"prompt":"x")"),
                     false),
            withStatus);
}

TEST_F(LlamaProcess, AnEmptyAnswerIsJustDone) {
  TestModel model;
  model.answer({});
  model.write(installed());
  EXPECT_EQ(converse(startCommand(R"("prompt":"hi")"), false), std::vector<std::string>{kDone});
}

// A turn with tools is held to 768 response tokens; the looping answer
// would otherwise run until the context is full.
TEST_F(LlamaProcess, ATurnWithToolsStopsAtItsResponseTokenLimit) {
  TestModel model;
  model.answer({"a", "b"}, /*loop=*/true);
  model.setContextLength(4096);
  model.write(installed());
  const std::vector<std::string> lines = converse(
      startCommand(R"("prompt":"hi","tools":[{"name":"lookup","description":"Looks up","schema":{"type":"object"}}])"),
      false);
  ASSERT_EQ(lines.size(), 769u);
  for (size_t i = 0; i < 768; ++i) ASSERT_EQ(lines[i], delta(i % 2 == 0 ? "a" : "b")) << "line " << i;
  EXPECT_EQ(lines.back(), kDone);
}

TEST_F(LlamaProcess, AnAnswerThatFillsTheContextEndsWithAContextError) {
  TestModel model;
  model.answer({"a", "b"}, /*loop=*/true);
  model.setContextLength(64);
  model.write(installed());
  // "<|im_start|>", "user", "\n", "hi", "<|im_end|>", "\n", "<|im_start|>",
  // "assistant", "\n": 21 tokens, so 64 - 21 tokens fit after them, and the
  // token sampled at the last position is shown before the context ends.
  const std::vector<std::string> lines = converse(startCommand(R"("prompt":"hi")"), false);
  ASSERT_EQ(lines.size(), 45u);
  for (size_t i = 0; i < 44; ++i) ASSERT_EQ(lines[i], delta(i % 2 == 0 ? "a" : "b")) << "line " << i;
  EXPECT_EQ(lines.back(),
            R"({"kind":"context_window","message":"the answer filled the model's context of 64 tokens","t":"error"})");

  // A prompt that does not fit at all fails before the first token, whether
  // just too long or megabytes long (refused without being read through).
  for (size_t length : {size_t{100}, size_t{8} << 20}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(converse(startCommand(R"("prompt":")" + std::string(length, 'x') + "\""), false),
              std::vector<std::string>{
                  R"({"kind":"context_window","message":"the conversation does not fit in the model's context of 64 tokens","t":"error"})"});
  }
}

TEST_F(LlamaProcess, CancelMidAnswerEndsWithDone) {
  TestModel model;
  model.answer({"a", "b"}, /*loop=*/true);
  model.setContextLength(8192);
  model.write(installed());
  ChildProcess child = start();
  ASSERT_TRUE(child.write(startCommand(R"("prompt":"hi")")));
  ASSERT_EQ(child.readLine(std::chrono::seconds(30)), delta("a"));
  child.write("{\"t\":\"cancel\"}\n");  // the turn may already have ended
  const auto rest = child.readAllLines(std::chrono::seconds(60));
  ASSERT_TRUE(rest.has_value());
  ASSERT_FALSE(rest->empty());
  // Far fewer than the 8,000 tokens the context would take.
  EXPECT_EQ(rest->back(), kDone);
  for (size_t i = 0; i + 1 < rest->size(); ++i) {
    ASSERT_EQ((*rest)[i], delta(i % 2 == 0 ? "b" : "a")) << "line " << i;
  }
  expectCleanExit(child);
}

// A turn ended while the model still loads, its first context is still being
// made on a second thread and llama.cpp's backend may still be setting up:
// the process ends promptly, exit status 0, nothing on standard error, and
// what it wrote is a start of the answer, closed by "done" where the host
// cancelled and stayed to hear it.
TEST_F(LlamaProcess, ATurnEndedWhileTheModelLoadsEndsTheProcessCleanly) {
  TestModel model;
  model.answer({"a", "b"}, /*loop=*/true);
  model.setContextLength(32768);
  model.write(installed());
  const std::string cancel = "{\"t\":\"cancel\"}\n";
  struct Row {
    std::string name;
    std::string input;
    bool closeInput;
    bool endsDone;  // whether "done" must close the output
  };
  const std::vector<Row> rows = {
      {"input closed at once", startCommand(R"("prompt":"hi")"), true, false},
      {"cancelled at once", startCommand(R"("prompt":"hi")") + cancel, false, true},
      {"cancelled, then input closed", startCommand(R"("prompt":"hi")") + cancel, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChildProcess child = start();
    ASSERT_TRUE(child.write(row.input));
    if (row.closeInput) child.closeStdin();
    const auto lines = child.readAllLines(llama_process::kLineTimeout);
    ASSERT_TRUE(lines.has_value()) << "the process did not end";
    size_t deltas = lines->size();
    if (!lines->empty() && lines->back() == kDone) --deltas;
    if (row.endsDone) {
      EXPECT_EQ(deltas + 1, lines->size());
    }
    for (size_t i = 0; i < deltas; ++i) ASSERT_EQ((*lines)[i], delta(i % 2 == 0 ? "a" : "b")) << "line " << i;
    expectCleanExit(child);
  }
}

// The tool of the turn below as the bridge hands it over (its schema
// normalized), for counting the tools section.
class CountedTool final : public platform::lm::Tool {
 public:
  std::string name() const override { return "lookup"; }
  std::string description() const override { return "Looks up"; }
  platform::lm::GenerationSchema parameters() const override {
    return platform::lm::GenerationSchema(platform::lm::GenerationSchema::DecodedFromJSON{
        R"({"additionalProperties":false,"properties":{},"title":"lookup","type":"object","x-order":[]})"});
  }
  std::string call(const platform::lm::GeneratedContent&) override { return ""; }
};

TEST_F(LlamaProcess, AnInputOverTheBudgetIsRefusedWithExactCounts) {
  TestModel model;
  model.answer({"a"});
  model.setContextLength(2048);  // budget 2048 - 1792 = 256
  // A template that describes tools, writes a default system message when
  // there is none, and joins the tools to the instructions.
  model.setChatTemplate(test_support::toolCallingTemplate());
  model.write(installed());
  const auto device = platform::lm::llama::makeLlamaDevice(
      {dataHome().string(), root_.string(), systemData().string()});
  const auto counts = device->defaultModel();
  const std::string instructions(200, 'i');
  const platform::lm::Tools tools{std::make_shared<CountedTool>()};
  const int64_t input = counts->tokenCount(platform::lm::Instructions{instructions}) +
                        counts->tokenCount(platform::lm::Prompt{"hi"}) + counts->tokenCount(tools);
  // The counts add up to the tokens of the conversation as the session reads it.
  const auto loaded = platform::lm::llama::LoadedModel::load(platform::lm::llama::inspectModelFile(installed()));
  const auto rendered = loaded->chatFormat().render(
      {{"system", instructions, {}, {}, {}}, {"user", "hi", {}, {}, {}}}, tools, /*openAssistantTurn=*/true);
  EXPECT_EQ(input, static_cast<int64_t>(loaded->tokenize(rendered.segments, /*atStart=*/true).size()));
  ASSERT_GT(input, 256);
  const std::string toolsField = R"("tools":[{"name":"lookup","description":"Looks up","schema":{"type":"object"}}])";
  EXPECT_EQ(converse(startCommand(R"("instructions":")" + instructions + R"(","prompt":"hi",)" + toolsField), false),
            std::vector<std::string>{R"({"kind":"context_window","message":"Chat input contains )" +
                                     std::to_string(input) +
                                     R"( tokens; the input budget is 256 of 2048, reserving tool results and a response.","t":"error"})"});
}

}  // namespace
