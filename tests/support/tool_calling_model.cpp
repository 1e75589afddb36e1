#include "tests/support/tool_calling_model.h"

#include "tests/support/reply_model.h"

namespace test_support {

std::string toolCallingTemplate() { return templateText("Qwen-Qwen2.5-7B-Instruct"); }

TestModel weatherModel() {
  TestModel model;
  model.setChatTemplate(toolCallingTemplate());
  // (A bigram model: each piece follows from the one before, so no piece
  // may be one the prompt ends with, such as a lone newline.)
  model.answer({"Let me look.", "<tool_call>\n", R"({"name": "weather", "arguments": {"city": "Paris"}})",
                "\n</tool_call>"});
  model.answerOnceSeen(model.byteToken(0x80), {"It is sunny", " in Paris."});
  model.setContextLength(4096);
  return model;
}

}  // namespace test_support
