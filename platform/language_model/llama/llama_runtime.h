// One-time set-up of llama.cpp for this process: silences its logging (it
// would otherwise write to standard error), turns off its crash backtraces and
// initialises its backend. Every file here that calls llama.cpp or ggml calls
// ensureLlamaRuntime() first.
// Thread-safety: safe from any thread; the set-up runs once.
#pragma once

namespace platform::lm::llama {

void ensureLlamaRuntime();

}  // namespace platform::lm::llama
