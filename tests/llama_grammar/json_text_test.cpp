// The walk over JSON text: which characters it reports and at what depth,
// on text a model or host may write (escapes, brackets inside strings, text
// cut short or unbalanced).
#include "platform/language_model/llama/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace platform::lm::llama {
namespace {

// Each character the walk reports, as "offset:character:depth".
std::vector<std::string> steps(std::string_view text) {
  std::vector<std::string> result;
  for (JsonTextWalk walk(text); walk.next();) {
    result.push_back(std::to_string(walk.offset()) + ":" + walk.character() + ":" + std::to_string(walk.depth()));
  }
  return result;
}

TEST(JsonTextWalkTest, ReportsOnlyCharactersOutsideStringsWithTheDepthAfterThem) {
  struct Row {
    std::string text;
    std::vector<std::string> steps;
  };
  const std::vector<Row> rows = {
      {"", {}},
      {"{}", {"0:{:1", "1:}:0"}},
      {"[1,{}]", {"0:[:1", "1:1:1", "2:,:1", "3:{:2", "4:}:1", "5:]:0"}},
      // Brackets, braces and semicolons inside a string are the string's.
      {R"({"a;[{":1})", {"0:{:1", "7:::1", "8:1:1", "9:}:0"}},
      // An escaped quote does not close the string, an escaped backslash
      // does not hide the quote after it.
      {R"(["\"{"])", {"0:[:1", "6:]:0"}},
      {R"(["\\"])", {"0:[:1", "5:]:0"}},
      {R"(["\\\"]"])", {"0:[:1", "8:]:0"}},
      // A string that ends a value is followed at once by the next character.
      {R"("x";"y")", {"3:;:0"}},
      // Closing brackets with none open stay at depth 0.
      {"]}{", {"0:]:0", "1:}:0", "2:{:1"}},
      // Cut short: a string left open runs to the end, also after a lone
      // backslash at the very end.
      {R"({"a":"b{)", {"0:{:1", "4:::1"}},
      {R"({"a\)", {"0:{:1"}},
      {R"(["\)", {"0:[:1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(steps(row.text), row.steps);
  }
}

TEST(JsonTextWalkTest, DepthFollowsDeepNesting) {
  const std::string text = std::string(1000, '[') + "\"]]]\"" + std::string(1000, ']');
  size_t deepest = 0, last = 1;
  for (JsonTextWalk walk(text); walk.next();) {
    deepest = std::max(deepest, walk.depth());
    last = walk.depth();
  }
  EXPECT_EQ(deepest, 1000u);
  EXPECT_EQ(last, 0u);
}

}  // namespace
}  // namespace platform::lm::llama
