// What a new turn does on more than one thread: the first context of a loaded
// model is made while the model finishes loading (whichever way a context was
// made, it reads and answers alike; sessions started at once never share one;
// a model dropped before any session asked still waits for and frees it); the
// model's identity is read while its weights are mapped; the device sets up
// llama.cpp's backend while its first user reads the model's header.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/llama_device.h"
#include "platform/language_model/llama/loaded_model.h"
#include "platform/language_model/llama/model_file.h"
#include "platform/language_model/llama/sampling.h"
#include "platform/language_model/llama/state_cache.h"
#include "platform/language_model/llama/token_stream.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/test_model.h"

namespace {

namespace fs = std::filesystem;
namespace lm = platform::lm;
using lm::llama::LoadedModel;
using FirstContext = LoadedModel::FirstContext;

class LoadedModelContext : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::TestModel model;
    model.answer({"a", "b", "c"}, /*loop=*/true);
    model.setContextLength(8192);
    model.write(folder_.path() / "model.gguf");
  }

  std::shared_ptr<const LoadedModel> load(FirstContext firstContext) const {
    return LoadedModel::load(lm::llama::inspectModelFile(folder_.path() / "model.gguf"), {}, firstContext);
  }

  // The tokens of one prompt, rendered on the test's own thread.
  static std::vector<llama_token> prompt(const LoadedModel& model) {
    return model.tokenize(model.renderConversation({{"user", "Say it.", {}, {}, {}}}, {}).segments, /*atStart=*/true);
  }

  // What a new stream of `model` answers to `prompt`, token by token.
  static std::string answer(const std::shared_ptr<const LoadedModel>& model, const std::vector<llama_token>& prompt,
                            int tokens) {
    lm::llama::TokenStream stream(model);
    EXPECT_EQ(stream.contextTokens(), 8192);
    EXPECT_EQ(stream.position(), 0);
    stream.read(prompt, {});
    const lm::llama::SamplerChain sampler = lm::llama::makeSamplerChain(lm::GenerationOptions::withSamplingMode());
    std::string text;
    for (int i = 0; i < tokens; ++i) {
      const llama_token token = stream.sample(*sampler);
      text += model->piece(token);
      stream.read(std::vector<llama_token>{token}, {});
    }
    return text;
  }

  test_support::ScratchFolder folder_{"quor-loaded-context"};
};

TEST_F(LoadedModelContext, EveryContextReadsAndAnswersAlike) {
  const auto asked = load(FirstContext::whenAsked);
  const auto early = load(FirstContext::whileLoading);
  ASSERT_TRUE(asked->identity().has_value());
  // Saved states are keyed by the context's shape: both ways must agree,
  // or a state saved by one turn would never restore in the next.
  EXPECT_EQ(lm::llama::TokenStream(early).stateKey(), lm::llama::TokenStream(asked).stateKey());
  for (const auto& model : {asked, early, asked, early}) {
    EXPECT_EQ(answer(model, prompt(*model), 7), "abcabca");
  }
}

TEST_F(LoadedModelContext, SessionsStartedAtOnceEachGetAContextOfTheirOwn) {
  for (int round = 0; round < 3; ++round) {
    const auto model = load(FirstContext::whileLoading);
    const std::vector<llama_token> tokens = prompt(*model);
    std::vector<std::string> answers(4);
    {
      std::vector<std::jthread> sessions;
      for (std::string& text : answers) {
        sessions.emplace_back([&model, &tokens, &text] { text = answer(model, tokens, 9); });
      }
    }
    for (const std::string& text : answers) EXPECT_EQ(text, "abcabcabc");
  }
}

TEST_F(LoadedModelContext, AModelDroppedBeforeAnySessionFreesTheContextMadeForIt) {
  // Run under the sanitizers: a context left behind leaks, a thread left
  // running ends the process, and one freed twice is caught.
  for (int round = 0; round < 5; ++round) load(FirstContext::whileLoading).reset();
  const auto model = load(FirstContext::whileLoading);
  EXPECT_EQ(answer(model, prompt(*model), 3), "abc");
}

TEST_F(LoadedModelContext, TheIdentityReadWhileMappingIsTheFilesOwn) {
  // The digest reads the file the weights are mapped from at the same time:
  // had either moved the other's position, the digest would cover other
  // bytes, and a state saved for one file could be restored for another.
  const fs::path path = folder_.path() / "model.gguf";
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  const std::optional<lm::llama::StateKey> alone = lm::llama::modelFileIdentity(descriptor);
  ::close(descriptor);
  ASSERT_TRUE(alone.has_value());
  for (int round = 0; round < 3; ++round) {
    const auto model = load(FirstContext::whileLoading);
    EXPECT_EQ(model->identity(), alone);
    EXPECT_EQ(answer(model, prompt(*model), 3), "abc");
  }
}

// Each of these runs in a process of its own, where the device's set-up of
// llama.cpp races its first use.
class DeviceAtOnce : public LoadedModelContext {
 protected:
  std::unique_ptr<lm::LanguageModelPlatform> device() const {
    fs::create_directories(folder_.path() / "quor");
    fs::rename(folder_.path() / "model.gguf", folder_.path() / "quor" / "model.gguf");
    return lm::llama::makeLlamaDevice({folder_.path().string(), std::nullopt, "/nonexistent"});
  }
};

TEST_F(DeviceAtOnce, DroppedWaitsForItsSetUp) { device().reset(); }

TEST_F(DeviceAtOnce, ReadsTheHeaderWhileItSetsUp) { EXPECT_EQ(device()->defaultModel()->contextSize(), 8192); }

TEST_F(DeviceAtOnce, AnswersATurnStartedWhileItSetsUp) {
  const auto platform = device();
  const auto model = platform->defaultModel();
  EXPECT_EQ(model->tokenCount(lm::Prompt{"hi"}), 21);
  const auto session = platform->makeSession(model, {}, lm::Instructions{""});
  std::string text;
  session->streamResponse(lm::Prompt{"hi"}, lm::GenerationOptions::withSamplingMode(std::nullopt, 4),
                          std::stop_token(), [&](const std::string& snapshot) { text = snapshot; });
  EXPECT_EQ(text, "abca");
}

}  // namespace
