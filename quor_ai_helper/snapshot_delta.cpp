#include "quor_ai_helper/snapshot_delta.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "quor_ai_helper/json_value.h"

namespace bridge {
namespace {

// Texts are walked in units: a unit starts at every byte that is not a UTF-8
// continuation byte (and at 0) and runs to the next such byte. For valid
// UTF-8 a unit is one code point; an ill-formed unit reads as U+FFFD. Because
// a unit's extent depends only on its own bytes, units can be found walking
// backwards as well as forwards.
constexpr int32_t kReplacementCharacter = 0xFFFD;

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

struct Unit {
  int32_t codePoint;
  size_t size;
};

Unit unitAt(std::string_view text, size_t at) {
  size_t end = at + 1;
  while (end < text.size() && isContinuation(text[end])) ++end;
  utf8proc_int32_t codePoint = kReplacementCharacter;
  const utf8proc_ssize_t read = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                                 static_cast<utf8proc_ssize_t>(end - at), &codePoint);
  if (read != static_cast<utf8proc_ssize_t>(end - at)) codePoint = kReplacementCharacter;
  return {codePoint, end - at};
}

size_t unitStartBefore(std::string_view text, size_t at) {
  size_t start = at - 1;
  while (start > 0 && isContinuation(text[start])) --start;
  return start;
}

bool isUnitStart(std::string_view text, size_t at) {
  return at == 0 || at >= text.size() || !isContinuation(text[at]);
}

utf8proc_propval_t boundClass(int32_t codePoint) { return utf8proc_get_property(codePoint)->boundclass; }

// True when a character starts at `at` in `text` whatever precedes the unit
// before it, so that segmenting may begin there with a fresh state and meet
// the same boundaries as segmenting from the start. Decided from the two
// units around `at` alone; false is always safe (the caller looks further
// back). The start and the end of the text are always such places.
bool isAnchor(std::string_view text, size_t at) {
  if (at == 0 || at >= text.size()) return true;
  const int before = boundClass(unitAt(text, unitStartBefore(text, at)).codePoint);
  const int here = boundClass(unitAt(text, at).codePoint);
  // After a control or line break everything breaks, except CR LF.
  if (before == UTF8PROC_BOUNDCLASS_LF || before == UTF8PROC_BOUNDCLASS_CONTROL) return true;
  if (before == UTF8PROC_BOUNDCLASS_CR) return here != UTF8PROC_BOUNDCLASS_LF;
  // A prepended mark joins whatever follows it.
  if (before == UTF8PROC_BOUNDCLASS_PREPEND) return false;
  switch (here) {
    case UTF8PROC_BOUNDCLASS_OTHER:
    case UTF8PROC_BOUNDCLASS_CONTROL:
    case UTF8PROC_BOUNDCLASS_CR:
    case UTF8PROC_BOUNDCLASS_LF: return true;
    // A pictograph after a joiner may continue an emoji sequence.
    case UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC: return before != UTF8PROC_BOUNDCLASS_ZWJ;
    default: return false;  // extenders, joiners, Hangul jamo, regional indicators
  }
}

// Walks the characters of a text from an anchor, one after the other.
class Characters {
 public:
  Characters(std::string_view text, size_t anchor) : text_(text), position_(anchor) {}

  bool atEnd() const { return position_ >= text_.size(); }
  size_t position() const { return position_; }

  // Moves past the character at the current position; returns where it ends.
  // REQUIRES: !atEnd().
  size_t next() {
    int32_t last = unitAt(text_, position_).codePoint;
    size_t end = position_ + unitAt(text_, position_).size;
    while (end < text_.size()) {
      const Unit following = unitAt(text_, end);
      if (utf8proc_grapheme_break_stateful(last, following.codePoint, &state_)) break;
      last = following.codePoint;
      end += following.size;
    }
    position_ = end;
    return end;
  }

 private:
  std::string_view text_;
  size_t position_;
  utf8proc_int32_t state_ = 0;
};

// The length of the longest common byte prefix. One memcmp settles the usual
// case, where `current` extends `previous`.
size_t commonByteLength(std::string_view previous, std::string_view current) {
  const size_t shorter = std::min(previous.size(), current.size());
  if (std::memcmp(previous.data(), current.data(), shorter) == 0) return shorter;
  const auto [left, right] = std::mismatch(previous.begin(), previous.begin() + static_cast<ptrdiff_t>(shorter),
                                           current.begin());
  return static_cast<size_t>(left - previous.begin());
}

}  // namespace

std::string snapshotDelta(std::string_view previous, std::string_view current) {
  // A text that only grew sends exactly what was added, so that the host's
  // concatenation is the snapshot. A model writes in tokens, and a token often
  // ends inside a character (a letter before its combining mark, an emoji
  // before its modifier): comparing characters would see that one change and
  // send it whole a second time. The added text must begin a code point,
  // though, or the delta would not be UTF-8.
  if (current.starts_with(previous) && isUnitStart(current, previous.size())) {
    return std::string(current.substr(previous.size()));
  }
  // Boundaries before a place depend only on the text before it, so the
  // characters that end before an anchor inside the shared bytes are the same
  // bytes in both texts. Only from there on must characters be compared.
  size_t anchor = commonByteLength(previous, current);
  while (!isUnitStart(previous, anchor) || !isUnitStart(current, anchor)) --anchor;
  while (!isAnchor(previous, anchor) || !isAnchor(current, anchor)) anchor = unitStartBefore(previous, anchor);

  Characters before(previous, anchor);
  Characters now(current, anchor);
  size_t matched = anchor;
  while (!before.atEnd() && !now.atEnd()) {
    const size_t beforeStart = before.position();
    const size_t nowStart = now.position();
    const size_t beforeEnd = before.next();
    const size_t nowEnd = now.next();
    if (!canonicallyEqual(previous.substr(beforeStart, beforeEnd - beforeStart),
                          current.substr(nowStart, nowEnd - nowStart))) {
      break;
    }
    matched = nowEnd;
  }
  return std::string(current.substr(matched));
}

}  // namespace bridge
