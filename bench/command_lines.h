// The command lines the benchmarks measure: `status`, a `start` of about 1 MB
// (200 history items, 20 tool schemas) and a `start` whose prompt is 48 MB;
// and the words the model figures' turns are made of.
// Shared by the in-process codec benchmark and the whole-process figures.
// Thread-safety: pure functions.
#pragma once

#include <string>

namespace bench {

std::string statusLine();
// About 1 MB: 200 history messages of mixed prose (ASCII, accents, a quote and
// a line break to escape) and 20 tools whose schemas nest objects and arrays.
std::string startLine();
// {"t":"start","prompt":"..."} with 48 MiB of prompt text.
std::string promptLine();

// `count` words "w100" to "w3099" from the `first`-th on, joined by spaces:
// the text of the model figures' turns.
std::string words(int first, int count);

}  // namespace bench
