// The grammar samplers against llama.cpp's own: the check of a drawn token
// by taking it against llama.cpp's check of that token alone, and the
// deferred call grammar against llama.cpp's lazy grammar (the same tokens go
// through both, and at every step each lets exactly the same tokens of the
// vocabulary through; the grammar is built only once a trigger appears, and
// never for an answer without one).
#include "platform/language_model/llama/grammar_sampler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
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
        vocab_,
        [&] {
          ++builds;
          return ParsedGrammar(vocab_, grammar, row.patterns, row.triggerTokens);
        },
        row.patterns, row.triggerTokens, std::make_shared<GrammarState>());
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

// The sampler checks a drawn token by taking it; llama.cpp checks it by
// applying the grammar to that token alone. Along an answer that spells a
// character in whole and in byte tokens, every token of the vocabulary gets
// the same verdict from both at every step, a refused token leaves the
// grammar where it was, and the grammar applied to the whole vocabulary
// leaves what llama.cpp's own sampler leaves.
TEST(GrammarSampler, TakingTheDrawnTokenAgreesWithLlamasCheck) {
  ensureLlamaRuntime();
  const fs::path folder = fs::temp_directory_path() / ("grammar-sampler-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  test_support::TestModel words;
  const std::vector<int> answer = {words.token("{\"a\":\""), words.token("x"),     words.byteToken(0xC3),
                                   words.byteToken(0xA9),       words.token("é"),     words.token("\"}")};
  for (const char* other : {"{", "\"", "xé", "è", "\"}x", "é\"}"}) words.token(other);
  words.write(folder / "model.gguf");
  llama_model_params parameters = llama_model_default_params();
  parameters.vocab_only = true;
  const std::unique_ptr<llama_model, ModelFree> model(
      llama_model_load_from_file((folder / "model.gguf").c_str(), parameters));
  fs::remove_all(folder);
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model.get());
  const int vocabulary = llama_vocab_n_tokens(vocab);
  const std::string grammar = R"(root ::= "{\"a\":\"" ([a-z] | "é")* "\"}")" "\n";
  const ParsedGrammar parsed(vocab, grammar);
  // Each sampler at the answer's step `step`.
  const auto ours = [&](size_t step) {
    Sampler sampler = parsed.follow(std::make_shared<GrammarState>());
    for (size_t i = 0; i < step; ++i) EXPECT_TRUE(constraintAccepts(sampler.get(), answer[i]));
    return sampler;
  };
  const auto llamas = [&](size_t step) {
    Sampler sampler(llama_sampler_init_grammar(vocab, grammar.c_str(), "root"));
    for (size_t i = 0; i < step; ++i) llama_sampler_accept(sampler.get(), answer[i]);
    return sampler;
  };
  const auto applied = [&](llama_sampler* sampler, std::vector<llama_token_data> candidates) {
    llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
    llama_sampler_apply(sampler, &array);
    std::vector<bool> allowed;
    for (const llama_token_data& candidate : candidates) allowed.push_back(candidate.logit != -INFINITY);
    return allowed;
  };
  std::vector<llama_token_data> everyToken;
  for (llama_token token = 0; token < vocabulary; ++token) everyToken.push_back({token, 1.0f, 0.0f});
  for (size_t step = 0; step <= answer.size(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const Sampler reference = llamas(step);
    const std::vector<bool> expected = applied(reference.get(), everyToken);
    EXPECT_EQ(applied(ours(step).get(), everyToken), expected);
    // One sampler for every refusal in a row: a refusal must leave it as it was.
    Sampler sampler = ours(step);
    for (llama_token token = 0; token < vocabulary; ++token) {
      EXPECT_EQ(constraintAllows(sampler.get(), token), expected[static_cast<size_t>(token)]) << "token " << token;
      const bool taken = constraintAccepts(sampler.get(), token);
      EXPECT_EQ(taken, expected[static_cast<size_t>(token)]) << "token " << token;
      if (taken) sampler = ours(step);  // the grammar moved on
    }
  }
  // A refused token leaves the grammar where it was: the answer goes on.
  const Sampler sampler = parsed.follow(std::make_shared<GrammarState>());
  for (const int token : answer) {
    SCOPED_TRACE("before token " + std::to_string(token));
    EXPECT_FALSE(constraintAccepts(sampler.get(), words.token("è")));
    EXPECT_FALSE(constraintAccepts(sampler.get(), words.endOfTurn()));
    EXPECT_TRUE(constraintAccepts(sampler.get(), token));
  }
  EXPECT_TRUE(constraintAccepts(sampler.get(), words.endOfTurn()));
}

}  // namespace
}  // namespace platform::lm::llama
