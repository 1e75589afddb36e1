// Fuzz target for reading a model's answer as it grows: the first byte picks
// a model family's chat format (its real template, one tool offered; or a
// template that shows no tools, so the tool is described in the <tool_call>
// convention), the rest is the model's output, which may call several times. Every prefix is read as a partial answer and
// the whole as a finished one; nothing may crash or throw, and no content
// may ever hold the format's own markup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/answer_reader.h"
#include "platform/language_model/llama/chat_format.h"

namespace {

namespace lm = platform::lm;
namespace llama = platform::lm::llama;

class WeatherTool final : public lm::Tool {
 public:
  std::string name() const override { return "get_weather"; }
  std::string description() const override { return "The weather in a city."; }
  lm::GenerationSchema parameters() const override {
    return lm::GenerationSchema(lm::GenerationSchema::DecodedFromJSON{
        R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"],"x-order":["city"]})"});
  }
  std::string call(const lm::GeneratedContent&) override { return ""; }
};

std::vector<llama::RenderedChat> formats() {
  const char* const names[] = {
      "Qwen-Qwen2.5-7B-Instruct",  "meta-llama-Llama-3.2-3B-Instruct", "mistralai-Mistral-Nemo-Instruct-2407",
      "Qwen-Qwen3-0.6B",           "google-gemma-4-31B-it",            "openai-gpt-oss-120b",
      "Qwen3-Coder",               "deepseek-ai-DeepSeek-R1-Distill-Qwen-32B",
  };
  std::vector<llama::RenderedChat> rendered;
  const lm::Tools tools{std::make_shared<WeatherTool>()};
  for (const char* name : names) {
    std::ifstream file(std::string(QUOR_LLAMA_SOURCE_DIR) + "/models/templates/" + name + ".jinja");
    std::ostringstream text;
    text << file.rdbuf();
    const auto format = llama::ChatFormat::fromTemplate(text.str(), "<s>", "</s>");
    rendered.push_back(format->render({{"user", "Weather in Paris?", {}, {}, {}}}, tools, true));
  }
  const auto plain = llama::ChatFormat::fromTemplate(
      "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
      "'<|im_end|>\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}",
      "<s>", "</s>");
  rendered.push_back(plain->render({{"user", "Weather in Paris?", {}, {}, {}}}, tools, true));
  return rendered;
}

void requireNoMarkup(const std::string& content, const llama::AnswerReader& reader) {
  for (const std::string& mark : reader.markup()) {
    if (content.find(mark) != std::string::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<llama::RenderedChat> rendered = formats();
  if (size < 1 || size > 4096) return 0;
  const llama::RenderedChat& chat = rendered[data[0] % rendered.size()];
  const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
  llama::AnswerReader partial(chat.answer, nullptr);
  for (size_t length = 0; length <= output.size(); ++length) {
    requireNoMarkup(partial.parse(output.substr(0, length), true).content, partial);
  }
  llama::AnswerReader whole(chat.answer, nullptr);
  try {
    const llama::ParsedAnswer answer = whole.parse(output, false);
    requireNoMarkup(answer.content, whole);
  } catch (const lm::GenerationError&) {
    // A whole answer the format cannot read fails with the decoding kind.
  }
  return 0;
}
