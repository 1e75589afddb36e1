// The generated text as whole characters. Tokens may end in the middle of a
// UTF-8 character (a byte-level vocabulary spells a character over several
// tokens), so bytes are held back until their character is complete; bytes
// that can never form a character become U+FFFD, so the text is always
// valid UTF-8.
// Thread-safety: a value; one owner.
#pragma once

#include <string>
#include <string_view>

namespace platform::lm::llama {

class CharacterText {
 public:
  // Adds a token's bytes. True when the text of whole characters grew.
  bool append(std::string_view bytes);
  // Ends the text: a character left incomplete becomes U+FFFD. True when the
  // text grew.
  bool finish();
  const std::string& text() const { return text_; }

 private:
  void takeCompleteCharacters();

  std::string text_;
  std::string pending_;
};

}  // namespace platform::lm::llama
