// Tests of ReplyModel through llama.cpp itself: each family's model renders a
// conversation with its own template through the chat layer, and greedy
// decoding after the prompt must spell the chosen reply token for token;
// after a tool's result holding the key, the second reply.
#include "tests/support/reply_model.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "chat.h"
#include "llama.h"
#include "tests/support/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReplyModel;

struct ModelFree {
  void operator()(llama_model* model) const { llama_model_free(model); }
};
struct ContextFree {
  void operator()(llama_context* context) const { llama_free(context); }
};

// A written model, loaded as the bridge loads it.
class LoadedModel {
 public:
  explicit LoadedModel(const fs::path& path) {
    llama_model_params parameters = llama_model_default_params();
    parameters.n_gpu_layers = 0;
    model_.reset(llama_model_load_from_file(path.c_str(), parameters));
    if (!model_) throw std::runtime_error("cannot load " + path.string());
    templates_ = common_chat_templates_init(model_.get(), "");
  }
  const llama_vocab* vocab() const { return llama_model_get_vocab(model_.get()); }

  // The conversation as the model's own template renders it, tokenized as
  // llama.cpp's server does.
  std::vector<llama_token> prompt(const std::vector<common_chat_msg>& messages) const {
    common_chat_templates_inputs inputs;
    inputs.messages = messages;
    inputs.enable_thinking = false;
    inputs.tools = {{"get_weather", "The weather in a city.",
                     R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"}};
    const std::string text = common_chat_templates_apply(templates_.get(), inputs).prompt;
    std::vector<llama_token> tokens(text.size() + 8);
    const int32_t count = llama_tokenize(vocab(), text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                                         static_cast<int32_t>(tokens.size()), /*add_special=*/true, true);
    tokens.resize(static_cast<size_t>(std::max(count, 0)));
    return tokens;
  }

  // Greedy decoding after `prompt` up to an end-of-generation token or `limit` tokens.
  std::vector<llama_token> decode(std::vector<llama_token> prompt, size_t limit) const {
    llama_context_params parameters = llama_context_default_params();
    parameters.n_ctx = 2048;
    parameters.n_batch = 2048;
    parameters.n_threads = parameters.n_threads_batch = 1;
    const std::unique_ptr<llama_context, ContextFree> context(llama_init_from_model(model_.get(), parameters));
    std::vector<llama_token> answer;
    llama_batch batch = llama_batch_get_one(prompt.data(), static_cast<int32_t>(prompt.size()));
    llama_token next = 0;
    while (answer.size() < limit) {
      if (llama_decode(context.get(), batch) != 0) throw std::runtime_error("decode failed");
      const float* logits = llama_get_logits_ith(context.get(), -1);
      next = 0;
      for (llama_token token = 1; token < llama_vocab_n_tokens(vocab()); ++token) {
        if (logits[token] > logits[next]) next = token;
      }
      answer.push_back(next);
      if (llama_vocab_is_eog(vocab(), next)) break;
      batch = llama_batch_get_one(&next, 1);
    }
    return answer;
  }

 private:
  std::unique_ptr<llama_model, ModelFree> model_;
  common_chat_templates_ptr templates_;
};

common_chat_msg message(const std::string& role, const std::string& content) {
  common_chat_msg made;
  made.role = role;
  made.content = content;
  return made;
}

struct Family {
  std::string name;
  std::string reply;
  std::string key;  // empty: no tool turn
  std::string secondReply;
};

void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

// Replies as each family writes a call and an answer; JSON repeats tokens,
// and so does the text-only one on purpose.
const std::vector<Family> kFamilies = {
    {"llama-3.2", R"({"name": "get_weather", "parameters": {"city": "Paris"}}<|eot_id|>)", " sunny",
     "It is sunny in Paris.<|eot_id|>"},
    {"qwen-2.5", "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call><|im_end|>",
     " sunny", "It is sunny in Paris.<|im_end|>"},
    {"qwen3",
     "<think>\nThe user asks about the weather, so I call the tool.\n</think>\n\nLet me look.\n<tool_call>\n"
     "{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call><|im_end|>",
     " sunny", "It is sunny in Paris, as the tool says: \"sunny\".<|im_end|>"},
    {"mistral-nemo", R"([TOOL_CALLS][{"name": "get_weather", "arguments": {"city": "Paris"}, "id": "a1b2c3d4e"}]</s>)",
     " sunny", "It is sunny in Paris.</s>"},
    {"gemma-4", "<|tool_call>call:get_weather{city:<|\"|>Paris<|\"|>}<tool_call|><turn|>", " sunny",
     "It is sunny in Paris.<turn|>"},
    {"gpt-oss", R"(<|channel|>commentary to=functions.get_weather <|constrain|>json<|message|>{"city": "Paris"}<|call|>)",
     " sunny", "<|channel|>final<|message|>It is sunny in Paris.<|return|>"},
    {"phi-3.5", "Hello! Paris is lovely, and \"Paris\" is a lovely name: Paris, Paris, Paris.<|end|>", "", ""},
};

class FamilyReplies : public testing::TestWithParam<Family> {
 protected:
  test_support::ScratchFolder folder_{"quor-reply-model"};
};

TEST_P(FamilyReplies, SpellTheRepliesAfterTheFamilysOwnPrompt) {
  const Family& family = GetParam();
  ReplyModel writer = test_support::familyModel(family.name);
  writer.reply(family.reply);
  if (!family.key.empty()) writer.replyOnceSeen(family.key, family.secondReply);
  const fs::path path = folder_.path() / "model.gguf";
  writer.write(path);

  const LoadedModel model(path);
  const std::vector<common_chat_msg> question = {message("system", "You are a weather service."),
                                                 message("user", "What is the weather in Paris today?")};
  const std::vector<int> expected = writer.tokenize(family.reply);
  EXPECT_EQ(model.decode(model.prompt(question), expected.size() + 4), expected);
  if (family.key.empty()) return;

  std::vector<common_chat_msg> answered = question;
  common_chat_msg call = message("assistant", "");
  call.tool_calls.push_back({"get_weather", R"({"city":"Paris"})", "abc123xyz"});
  answered.push_back(call);
  common_chat_msg result = message("tool", "It is sunny.");
  result.tool_name = "get_weather";
  result.tool_call_id = "abc123xyz";
  answered.push_back(result);
  const std::vector<llama_token> prompt = model.prompt(answered);
  const std::vector<int> key = writer.tokenize(family.key);
  ASSERT_NE(std::search(prompt.begin(), prompt.end(), key.begin(), key.end()), prompt.end())
      << "the template writes the result without the key's token";
  const std::vector<int> second = writer.tokenize(family.secondReply);
  EXPECT_EQ(model.decode(prompt, second.size() + 4), second);
  // The key is what switches: without it the first reply comes again.
  EXPECT_EQ(model.decode(model.prompt(question), expected.size() + 4), expected);
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyReplies, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// The window decides which replies can be spelt: a repeated run of tokens
// longer than the window that goes on differently cannot, and write() says so
// instead of writing a model that spells something else.
TEST(ReplyModel, RefusesRepliesItsWindowCannotTellApart) {
  struct Row {
    int window;
    std::string reply;
    bool spelt;
  };
  const std::vector<Row> rows = {
      {4, "a b c a b d<|end|>", true},
      {2, "a b c a b d<|end|>", false},  // after " a b" both " c" and " d"
      {3, "a b c a b d<|end|>", true},
      {1, "x y x<|end|>", false},
  };
  test_support::ScratchFolder folder("quor-reply-model");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply + " in a window of " + std::to_string(row.window));
    ReplyModel writer = test_support::familyModel("phi-3.5");
    writer.setWindow(row.window);
    writer.reply(row.reply);
    const fs::path path = folder.path() / "model.gguf";
    if (!row.spelt) {
      EXPECT_THROW(writer.write(path), std::invalid_argument);
      continue;
    }
    writer.write(path);
    const LoadedModel model(path);
    const std::vector<int> expected = writer.tokenize(row.reply);
    EXPECT_EQ(model.decode(model.prompt({message("user", "Say it.")}), expected.size() + 4), expected);
  }
}

}  // namespace
