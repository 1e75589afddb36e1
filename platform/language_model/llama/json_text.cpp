#include "platform/language_model/llama/json_text.h"

namespace platform::lm::llama {

bool JsonTextWalk::next() {
  while (next_ < text_.size()) {
    const size_t at = next_++;
    const char c = text_[at];
    if (c == '"') {
      // Past the literal: an escape's backslash takes the byte after it along.
      while (next_ < text_.size() && text_[next_] != '"') next_ += text_[next_] == '\\' ? 2 : 1;
      next_ = next_ < text_.size() ? next_ + 1 : text_.size();
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth_;
    } else if ((c == ']' || c == '}') && depth_ > 0) {
      --depth_;
    }
    offset_ = at;
    return true;
  }
  return false;
}

}  // namespace platform::lm::llama
