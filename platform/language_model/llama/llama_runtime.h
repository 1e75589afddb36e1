// One-time set-up of llama.cpp for this process, in two steps. The first
// silences its logging (it would otherwise write to standard error) and turns
// off its crash backtraces: enough for reading a model file's header. The
// second initialises its compute backend (a few milliseconds of tables),
// needed before weights are loaded. Every file here that calls llama.cpp or
// ggml calls one of them first.
// Thread-safety: safe from any thread; each step runs once, and a caller
// arriving while it runs waits for it.
#pragma once

#include <thread>

namespace platform::lm::llama {

// Logging silenced and backtraces off; cheap.
void ensureLlamaQuiet();
// Everything, the backend initialised too.
void ensureLlamaRuntime();
// Runs ensureLlamaQuiet() at once (it sets an environment variable, which
// is safe only while no other thread may read the environment), then
// ensureLlamaRuntime() on a thread of its own, joined when the returned
// thread is destroyed, so that the backend's set-up overlaps what the caller
// does before it first needs it. Without a thread to spare, the backend is
// set up by its first use.
std::jthread prepareLlamaRuntime();

}  // namespace platform::lm::llama
