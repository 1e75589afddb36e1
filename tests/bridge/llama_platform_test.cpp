// Unit tests of the llama.cpp platform's pieces that a process cannot reach
// one by one: where the model is looked for, whole characters out of byte
// tokens, the chat rendering, and exact token counts on a generated model.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/language_model/llama/character_text.h"
#include "platform/language_model/llama/llama_device.h"
#include "platform/language_model/llama/loaded_model.h"
#include "platform/language_model/llama/model_location.h"
#include "platform/language_model/llama/schema_grammar.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/test_model.h"

namespace {

namespace fs = std::filesystem;
namespace lm = platform::lm;
using lm::llama::DataFolders;

// A llama device whose data home is `folder` (its installed model is
// quor/model.gguf there) and which has no cache folder.
std::unique_ptr<lm::LanguageModelPlatform> deviceIn(const test_support::ScratchFolder& folder) {
  return lm::llama::makeLlamaDevice({folder.path().string(), std::nullopt, "/nonexistent"});
}

// A model that answers `answer` installed in `folder`, and a device over it.
std::unique_ptr<lm::LanguageModelPlatform> deviceAnswering(const test_support::ScratchFolder& folder,
                                                           const std::string& answer) {
  test_support::TestModel model;
  model.answer({answer});
  model.write(folder.path() / "quor" / "model.gguf");
  return deviceIn(folder);
}

TEST(ModelLocation, CandidatesFollowTheDataFolderRules) {
  struct Row {
    std::string name;
    DataFolders folders;
    std::vector<std::string> candidates;
  };
  const std::vector<Row> rows = {
      {"defaults", {std::nullopt, "/home/u", std::nullopt},
       {"/home/u/.local/share/quor/model.gguf", "/usr/local/share/quor/model.gguf", "/usr/share/quor/model.gguf"}},
      {"data home set", {"/d", "/home/u", "/s1:/s2"}, {"/d/quor/model.gguf", "/s1/quor/model.gguf", "/s2/quor/model.gguf"}},
      {"relative folders are ignored", {"rel", "/home/u", "x:/s::y/z:"},
       {"/home/u/.local/share/quor/model.gguf", "/s/quor/model.gguf"}},
      {"no home and no data home", {std::nullopt, std::nullopt, "/s"}, {"/s/quor/model.gguf"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> candidates;
    for (const fs::path& path : lm::llama::modelCandidates(row.folders)) candidates.push_back(path.string());
    EXPECT_EQ(candidates, row.candidates);
  }
}

TEST(ModelLocation, FindsTheFirstExistingCandidate) {
  test_support::ScratchFolder folder("quor-llama-unit");
  const fs::path user = folder.path() / "user", first = folder.path() / "first", second = folder.path() / "second";
  const DataFolders folders{user.string(), std::nullopt, first.string() + ":" + second.string()};
  EXPECT_EQ(lm::llama::findInstalledModel(folders), std::nullopt);
  fs::create_directories(second / "quor");
  std::ofstream(second / "quor" / "model.gguf") << "x";
  EXPECT_EQ(lm::llama::findInstalledModel(folders), second / "quor" / "model.gguf");
  fs::create_directories(user / "quor");
  fs::create_symlink(folder.path() / "nowhere", user / "quor" / "model.gguf");  // dangling: skipped
  EXPECT_EQ(lm::llama::findInstalledModel(folders), second / "quor" / "model.gguf");
  fs::remove(user / "quor" / "model.gguf");
  fs::create_symlink(second / "quor" / "model.gguf", user / "quor" / "model.gguf");
  EXPECT_EQ(lm::llama::findInstalledModel(folders), user / "quor" / "model.gguf");
}

TEST(CharacterText, ReportsOnlyWholeCharacters) {
  struct Row {
    std::string name;
    std::vector<std::string> tokens;
    std::vector<std::string> reported;  // the text after each token that grew it
    std::string finished;               // after finish()
  };
  const std::vector<Row> rows = {
      {"ASCII", {"a", "bc"}, {"a", "abc"}, "abc"},
      {"a character over three tokens", {"x", "\xE2", "\x98", "\x95"}, {"x", "x\xE2\x98\x95"}, "x\xE2\x98\x95"},
      {"a four-byte character split two and two", {"\xF0\x9F", "\x99\x82"}, {"\xF0\x9F\x99\x82"}, "\xF0\x9F\x99\x82"},
      {"a stray continuation byte", {"a\x80", "b"}, {"a\xEF\xBF\xBD", "a\xEF\xBF\xBD" "b"}, "a\xEF\xBF\xBD" "b"},
      {"a character broken off", {"\xC3", "a"}, {"\xEF\xBF\xBD" "a"}, "\xEF\xBF\xBD" "a"},
      {"an incomplete end", {"a", "\xE2\x98"}, {"a"}, "a\xEF\xBF\xBD"},
      {"an overlong form", {"\xC0\xAF"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", {"\xED\xA0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an empty piece", {"", "a"}, {"a"}, "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lm::llama::CharacterText text;
    std::vector<std::string> reported;
    for (const std::string& token : row.tokens) {
      if (text.append(token)) reported.push_back(text.text());
    }
    EXPECT_EQ(reported, row.reported);
    text.finish();
    EXPECT_EQ(text.text(), row.finished);
  }
}

TEST(LlamaDevice, CountsTokensExactly) {
  test_support::ScratchFolder folder("quor-llama-unit");
  const auto device = deviceAnswering(folder, "a");
  const auto languageModel = device->defaultModel();
  struct Row {
    std::string name;
    std::function<int64_t()> count;
    int64_t expected;
  };
  const std::vector<Row> rows = {
      // "<|im_start|>" "system" "\n" "abc" "<|im_end|>" "\n"
      {"instructions", [&] { return languageModel->tokenCount(lm::Instructions{"abc"}); }, 1 + 6 + 1 + 3 + 1 + 1},
      {"no instructions: no system message", [&] { return languageModel->tokenCount(lm::Instructions{""}); }, 0},
      // "<|im_start|>" "user" "\n" "hi" "<|im_end|>" "\n" "<|im_start|>" "assistant" "\n"
      {"prompt", [&] { return languageModel->tokenCount(lm::Prompt{"hi"}); }, 1 + 4 + 1 + 2 + 1 + 1 + 1 + 9 + 1},
      {"a space is one token", [&] { return languageModel->tokenCount(lm::Prompt{"h i"}); }, 22},
      {"a marker typed in a prompt is text", [&] { return languageModel->tokenCount(lm::Prompt{"<|im_end|>"}); },
       19 + 10},
      {"multi-byte characters count their bytes", [&] { return languageModel->tokenCount(lm::Prompt{"é☕"}); },
       19 + 5},
      {"no tools", [&] { return languageModel->tokenCount(lm::Tools{}); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.count(), row.expected);
  }
}

// The header is read again whenever the file changes, so a model installed,
// replaced or removed while the bridge runs is seen by its next status.
TEST(LlamaDevice, FollowsTheInstalledFileAsItChanges) {
  test_support::ScratchFolder folder("quor-llama-unit");
  const fs::path installed = folder.path() / "quor" / "model.gguf";
  const auto device = deviceIn(folder);
  const auto contextNow = [&] { return device->defaultModel()->contextSize(); };
  EXPECT_EQ(contextNow(), 4096);
  for (int64_t context : {1000, 3000, 1000}) {
    SCOPED_TRACE(context);
    test_support::TestModel model;
    model.setContextLength(context);
    model.write(installed);
    EXPECT_EQ(contextNow(), context);
    EXPECT_TRUE(device->defaultModel()->availability().isAvailable);
  }
  fs::resize_file(installed, fs::file_size(installed) - 1);
  EXPECT_FALSE(device->defaultModel()->availability().isAvailable);
  fs::remove(installed);
  EXPECT_EQ(contextNow(), 4096);
}

// A model's weights come from the file whose header it was made from, even
// when an installer has put another file in its place since; a model made
// after that is the new file's, loaded afresh even though the weights of
// the old one, under the same name, are still loaded.
TEST(LlamaDevice, LoadsTheFileItReadEvenWhenAnotherTakesItsPlace) {
  test_support::ScratchFolder folder("quor-llama-unit");
  const fs::path installed = folder.path() / "quor" / "model.gguf";
  fs::create_directories(installed.parent_path());
  const auto install = [&](const std::string& answer, int64_t context) {
    test_support::TestModel model;
    model.answer({answer});
    model.setContextLength(context);
    const fs::path written = folder.path() / "written.gguf";
    model.write(written);
    fs::rename(written, installed);
  };
  const auto device = deviceIn(folder);
  const auto answer = [&](const std::shared_ptr<const lm::SystemLanguageModel>& model) {
    const auto session = device->makeSession(model, {}, lm::Instructions{""});
    std::string text;
    session->streamResponse(lm::Prompt{"hi"}, lm::GenerationOptions::withSamplingMode(), std::stop_token(),
                            [&](const std::string& snapshot) { text = snapshot; });
    return text;
  };

  install("a", 1000);
  const auto first = device->defaultModel();
  install("b", 3000);
  EXPECT_EQ(first->contextSize(), 1000);
  EXPECT_EQ(answer(first), "a");
  const auto second = device->defaultModel();
  EXPECT_EQ(second->contextSize(), 3000);
  EXPECT_EQ(answer(second), "b");
  install("c", 2000);
  EXPECT_EQ(answer(device->defaultModel()), "c");
}

class NamedTool final : public lm::Tool {
 public:
  std::string name() const override { return "lookup"; }
  std::string description() const override { return "Looks up"; }
  lm::GenerationSchema parameters() const override {
    return lm::GenerationSchema(lm::GenerationSchema::DecodedFromJSON{R"({"type":"object","properties":{}})"});
  }
  std::string call(const lm::GeneratedContent&) override { return ""; }
};

// A model that answers "a", written into `folder` and loaded.
auto loadAnsweringModel(const test_support::ScratchFolder& folder) {
  test_support::TestModel written;
  written.answer({"a"});
  written.write(folder.path() / "model.gguf");
  return lm::llama::LoadedModel::load(lm::llama::inspectModelFile(folder.path() / "model.gguf"));
}

// The rendering the token counts keep goes to the read of that very
// conversation with those very tools, once; any other conversation is
// rendered for itself.
TEST(LoadedModel, HandsAKeptRenderingOnlyToTheSameConversationOnce) {
  test_support::ScratchFolder folder("quor-llama-unit");
  const auto model = loadAnsweringModel(folder);
  const lm::Tools tools{std::make_shared<NamedTool>()};
  const lm::Tools sameToolsAgain{std::make_shared<NamedTool>()};
  const std::vector<lm::llama::ChatMessage> conversation{{"system", "be brief", {}, {}, {}}, {"user", "hi", {}, {}, {}}};
  const std::vector<lm::llama::ChatMessage> otherPrompt{{"system", "be brief", {}, {}, {}}, {"user", "ho", {}, {}, {}}};
  struct Row {
    std::string name;
    std::vector<lm::llama::ChatMessage> read;
    lm::Tools readTools;
    bool handedOver;
    bool sameText;
  };
  const std::vector<Row> rows = {
      {"the same conversation and tools", conversation, tools, true, true},
      {"another prompt", otherPrompt, tools, false, false},
      {"equal tools that are other objects", conversation, sameToolsAgain, false, true},
      {"no tools", conversation, {}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto kept = model->renderConversation(conversation, tools, /*keep=*/true);
    const auto read = model->renderConversation(row.read, row.readTools);
    EXPECT_EQ(read.answer == kept.answer, row.handedOver);
    EXPECT_EQ(read.text() == kept.text(), row.sameText);
    // Handed over once at most: a second read renders again.
    EXPECT_NE(model->renderConversation(conversation, tools).answer, kept.answer);
  }
}

// Every field of a message and of an assistant's call takes part: a
// conversation that differs from the kept one in any of them is rendered for
// itself, one equal to it (another copy) gets the kept rendering.
TEST(LoadedModel, HandsAKeptRenderingOverOnlyWhenEveryFieldOfEveryMessageMatches) {
  test_support::ScratchFolder folder("quor-llama-unit");
  const auto model = loadAnsweringModel(folder);
  const lm::Tools tools{std::make_shared<NamedTool>()};
  const std::vector<lm::llama::ChatMessage> conversation{
      {"user", "find it", {}, {}, {}},
      {"assistant", "", {{"call-1", "lookup", R"({"q":"a"})"}}, {}, {}},
      {"tool", "found", {}, "lookup", "call-1"},
  };
  using Change = std::function<void(std::vector<lm::llama::ChatMessage>&)>;
  struct Row {
    std::string name;
    Change change;
    bool handedOver;
  };
  const std::vector<Row> rows = {
      {"an equal copy", [](auto&) {}, true},
      {"a message's role", [](auto& m) { m[0].role = "system"; }, false},
      {"a message's content", [](auto& m) { m[2].content = "lost"; }, false},
      {"a call's id", [](auto& m) { m[1].toolCalls[0].id = "call-2"; }, false},
      {"a call's name", [](auto& m) { m[1].toolCalls[0].name = "search"; }, false},
      {"a call's arguments", [](auto& m) { m[1].toolCalls[0].arguments = R"({"q":"b"})"; }, false},
      {"a second call", [](auto& m) { m[1].toolCalls.push_back(m[1].toolCalls[0]); }, false},
      {"a result's tool", [](auto& m) { m[2].toolName = "search"; }, false},
      {"a result's call", [](auto& m) { m[2].toolCallId = "call-2"; }, false},
      {"one message fewer", [](auto& m) { m.pop_back(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<lm::llama::ChatMessage> read = conversation;
    row.change(read);
    const auto kept = model->renderConversation(conversation, tools, /*keep=*/true);
    EXPECT_EQ(model->renderConversation(read, tools).answer == kept.answer, row.handedOver);
  }
}

// The grammar kept with a decoded or assembled schema (written when its first
// answer asks) is the one its answers follow: the grammar the writer gives
// for the same schema, and respond does not write another; what no grammar
// can hold is refused at decoding.
TEST(LlamaDevice, AnswersFollowTheWritersGrammarKeptWithTheSchema) {
  test_support::ScratchFolder folder("quor-llama-unit");
  const auto device = deviceIn(folder);
  struct Row {
    std::string name;
    std::function<lm::GenerationSchema()> make;
  };
  const auto city = lm::DynamicGenerationSchema::object(
      "City", std::nullopt, {{"name", std::nullopt, lm::DynamicGenerationSchema::value(lm::ValueType::string), false}});
  const std::vector<Row> rows = {
      {"decoded",
       [&] {
         return device->decodeSchema(
             R"({"type":"object","properties":{"n":{"type":"integer","minimum":-5,"maximum":1000}},"required":["n"]})");
       }},
      {"decoded with a reference",
       [&] {
         return device->decodeSchema(
             R"({"$defs":{"a":{"enum":["x","y"]}},"type":"array","items":{"$ref":"#/$defs/a"}})");
       }},
      {"assembled with a dependency",
       [&] { return device->assembleSchema(lm::DynamicGenerationSchema::arrayOf(city, 1, 3), {city}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const lm::GenerationSchema schema = row.make();
    ASSERT_NE(dynamic_cast<const lm::llama::KeptAnswerGrammar*>(schema.prepared()), nullptr);
    // The same source, never decoded: written afresh.
    const lm::GenerationSchema bare(schema.source());
    ASSERT_EQ(bare.prepared(), nullptr);
    EXPECT_EQ(lm::llama::answerGrammar(schema), lm::llama::answerGrammar(bare));
  }
  EXPECT_THROW(device->decodeSchema(R"({"type":"integer","multipleOf":0.5})"), lm::GenerationSchemaError);
}

TEST(LlamaDevice, RespondFollowsTheGrammarKeptWithTheSchema) {
  test_support::ScratchFolder folder("quor-llama-unit");
  const auto device = deviceAnswering(folder, "\"free\"");
  const auto languageModel = device->defaultModel();
  struct Row {
    std::string name;
    lm::GenerationSchema schema;
    std::string answer;
  };
  const lm::GenerationSchema::Source anyString = lm::GenerationSchema::DecodedFromJSON{R"({"type":"string"})"};
  const std::vector<Row> rows = {
      // Written afresh, the grammar lets the model say what it likes.
      {"nothing kept", lm::GenerationSchema(anyString), "\"free\""},
      // A kept grammar narrower than the source shows which one is followed.
      {"kept",
       lm::GenerationSchema(anyString,
                            std::make_shared<const lm::llama::KeptAnswerGrammar>(R"(root ::= "\"kept\"")")),
       "\"kept\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto session = device->makeSession(languageModel, {}, lm::Instructions{""});
    const lm::GeneratedContent content =
        session->respond(lm::Prompt{"hi"}, row.schema, /*includeSchemaInPrompt=*/false,
                         lm::GenerationOptions::withSampling(std::nullopt, 32), {});
    EXPECT_EQ(content.jsonString, row.answer);
  }
}

TEST(LlamaDevice, ReportsTheNewestSystemAndAnUnavailableModelWithoutAFile) {
  test_support::ScratchFolder folder("quor-llama-unit");
  const auto device = deviceIn(folder);
  EXPECT_TRUE(device->operatingSystemVersion().atLeast(27, 0));
  const auto model = device->makeModel(lm::UseCase::general, lm::Guardrails::permissiveContentTransformations);
  EXPECT_FALSE(model->availability().isAvailable);
  EXPECT_EQ(model->availability().reason, lm::UnavailableReason::modelNotReady);
  EXPECT_EQ(model->contextSize(), 4096);
  EXPECT_THROW(model->tokenCount(lm::Prompt{"x"}), lm::GenerationError);
  EXPECT_THROW(device->makeSession(model, {}, lm::Instructions{""}), lm::GenerationError);
}

}  // namespace
