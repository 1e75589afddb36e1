// snapshotDelta: what one snapshot of a streamed answer adds for the host.
// Used by the turn runner once per snapshot, so it must stay cheap on long
// answers: when the new snapshot extends the old one, the cost is one byte
// comparison.
// Thread-safety: a pure function; call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace bridge {

// When `current` begins with `previous` byte for byte (the text only grew),
// exactly the added bytes, even when they continue the last character of
// `previous` (a combining mark, an emoji modifier or joiner, a regional
// indicator, a Hangul jamo). Otherwise `current` without its longest leading
// run of characters (extended grapheme clusters) that are canonically
// equivalent, one by one, to the leading characters of `previous`. The result
// always ends with the rest of `current`; it never corrects text sent before.
// Texts are UTF-8; an ill-formed byte counts as a character of its own, and
// growth from inside a code point takes the character rule.
std::string snapshotDelta(std::string_view previous, std::string_view current);

}  // namespace bridge
