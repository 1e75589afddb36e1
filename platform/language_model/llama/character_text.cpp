#include "platform/language_model/llama/character_text.h"

#include <cstdint>

namespace platform::lm::llama {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the character a lead byte opens, or 0 for a byte that opens none.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether byte `index` (1-based within the sequence) may follow `lead`; the
// ranges of the second byte rule out overlong forms, surrogates and code
// points above U+10FFFF.
bool validContinuation(unsigned char lead, size_t index, unsigned char byte) {
  if (index == 1) {
    if (lead == 0xE0) return byte >= 0xA0 && byte <= 0xBF;
    if (lead == 0xED) return byte >= 0x80 && byte <= 0x9F;
    if (lead == 0xF0) return byte >= 0x90 && byte <= 0xBF;
    if (lead == 0xF4) return byte >= 0x80 && byte <= 0x8F;
  }
  return byte >= 0x80 && byte <= 0xBF;
}

}  // namespace

void CharacterText::takeCompleteCharacters() {
  size_t position = 0;
  while (position < pending_.size()) {
    const auto lead = static_cast<unsigned char>(pending_[position]);
    const size_t length = sequenceLength(lead);
    if (length == 0) {
      text_ += kReplacement;
      ++position;
      continue;
    }
    size_t valid = 1;
    while (valid < length && position + valid < pending_.size() &&
           validContinuation(lead, valid, static_cast<unsigned char>(pending_[position + valid]))) {
      ++valid;
    }
    if (valid == length) {
      text_.append(pending_, position, length);
      position += length;
    } else if (position + valid == pending_.size()) {
      break;  // the character may still be completed by the next token
    } else {
      text_ += kReplacement;  // broken by a byte that cannot continue it
      position += valid;
    }
  }
  pending_.erase(0, position);
}

bool CharacterText::append(std::string_view bytes) {
  const size_t before = text_.size();
  pending_ += bytes;
  takeCompleteCharacters();
  return text_.size() > before;
}

bool CharacterText::finish() {
  if (pending_.empty()) return false;
  pending_.clear();
  text_ += kReplacement;
  return true;
}

}  // namespace platform::lm::llama
