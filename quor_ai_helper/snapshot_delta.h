// snapshotDelta: what one snapshot of a streamed answer adds for the host.
// Used by the turn runner once per snapshot, so it must stay cheap on long
// answers: when the new snapshot extends the old one, the cost is one byte
// comparison plus a look at the few code points around the join.
// Thread-safety: a pure function; call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace bridge {

// `current` without its longest leading run of characters (extended grapheme
// clusters) that are canonically equivalent, one by one, to the leading
// characters of `previous`. The result always ends with the rest of
// `current`; it never corrects text sent before. Texts are UTF-8; an
// ill-formed byte counts as a character of its own.
std::string snapshotDelta(std::string_view previous, std::string_view current);

}  // namespace bridge
