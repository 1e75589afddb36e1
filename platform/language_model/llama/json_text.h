// A walk over JSON text without parsing it: each character outside string
// literals, with how many arrays and objects are open after it. Made for
// text that may be unbalanced, cut short or not JSON at all (a model's
// answer, a schema before it is parsed), so it never fails.
// Used by the schema writer (depth before parsing) and the answer reader
// (separators between calls). Thread-safety: a walk belongs to one thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::lm::llama {

// for (JsonTextWalk walk(text); walk.next();) { ... walk.character() ... }
class JsonTextWalk {
 public:
  explicit JsonTextWalk(std::string_view text) : text_(text) {}

  // Moves to the next character outside every string literal (the quotes
  // that open and close one belong to it); false at the end of the text.
  // A literal left open runs to the end of the text.
  bool next();

  size_t offset() const { return offset_; }
  char character() const { return text_[offset_]; }
  // Arrays and objects open after the current character; a closing bracket
  // with none open leaves it at 0.
  size_t depth() const { return depth_; }

 private:
  std::string_view text_;
  size_t offset_ = 0;
  size_t next_ = 0;
  size_t depth_ = 0;
};

}  // namespace platform::lm::llama
