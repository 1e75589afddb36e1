// The deferred call grammar against llama.cpp's own lazy grammar: the same
// tokens go through both, and at every step each lets exactly the same
// tokens of the vocabulary through; the grammar is built only once a trigger
// appears, and never for an answer without one.
#include "platform/language_model/llama/grammar_sampler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "llama.h"
#include "platform/language_model/llama/llama_runtime.h"
#include "tests/support/test_model.h"

namespace platform::lm::llama {
namespace {

namespace fs = std::filesystem;

struct ModelFree {
  void operator()(llama_model* model) const { llama_model_free(model); }
};

class DeferredGrammar : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureLlamaRuntime();
    for (const char* piece : {"Sure", "<tool_", "call>", "<tool_call>", "{\"a\":", "1", "x", "}"}) {
      tokens_.push_back(model_.token(piece));
    }
    folder_ = fs::temp_directory_path() / ("deferred-grammar-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    model_.write(folder_ / "model.gguf");
    llama_model_params parameters = llama_model_default_params();
    parameters.vocab_only = true;
    loaded_.reset(llama_model_load_from_file((folder_ / "model.gguf").c_str(), parameters));
    ASSERT_NE(loaded_, nullptr);
    vocab_ = llama_model_get_vocab(loaded_.get());
  }
  void TearDown() override { fs::remove_all(folder_); }

  llama_token token(const std::string& piece) { return model_.token(piece); }

  test_support::TestModel model_;
  std::vector<llama_token> tokens_;
  fs::path folder_;
  std::unique_ptr<llama_model, ModelFree> loaded_;
  const llama_vocab* vocab_ = nullptr;
};

TEST_F(DeferredGrammar, LetsThroughWhatTheLazyGrammarLetsThroughAndBuildsOnlyOnItsTrigger) {
  const std::string grammar = R"(root ::= "<tool_call>" "{\"a\":" [0-9]+ "}")";
  struct Row {
    std::string name;
    std::vector<std::string> patterns;
    std::vector<llama_token> triggerTokens;
    std::vector<std::string> answer;
    int builds;
  };
  const std::vector<Row> rows = {
      {"no trigger in the answer", {"<tool_call>"}, {}, {"Sure", "x", "Sure"}, 0},
      {"a word across two tokens", {"<tool_call>"}, {}, {"Sure", "<tool_", "call>", "{\"a\":", "1"}, 1},
      {"a pattern of the whole text", {"^[\\s\\S]*?(<tool_call>)[\\s\\S]*$"}, {}, {"Sure", "<tool_call>", "{\"a\":"}, 1},
      {"a trigger token", {}, {token("<tool_call>")}, {"Sure", "<tool_call>", "{\"a\":", "1", "1"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int builds = 0;
    const Sampler deferred = makeDeferredGrammarSampler(
        vocab_, [&] { return ++builds, grammar; }, row.patterns, row.triggerTokens, std::make_shared<GrammarState>());
    const Sampler lazy =
        makeLazyGrammarSampler(vocab_, grammar, row.patterns, row.triggerTokens, std::make_shared<GrammarState>());
    for (const std::string& piece : row.answer) {
      for (llama_token candidate = 0; candidate < llama_vocab_n_tokens(vocab_); ++candidate) {
        ASSERT_EQ(constraintAllows(deferred.get(), candidate), constraintAllows(lazy.get(), candidate))
            << "before " << piece << ", token " << candidate;
      }
      llama_sampler_accept(deferred.get(), token(piece));
      llama_sampler_accept(lazy.get(), token(piece));
    }
    EXPECT_EQ(builds, row.builds);
    // Once triggered, the grammar holds: "x" is no digit.
    if (row.builds == 1) {
      EXPECT_FALSE(constraintAllows(deferred.get(), token("x")));
    }
  }
}

}  // namespace
}  // namespace platform::lm::llama
