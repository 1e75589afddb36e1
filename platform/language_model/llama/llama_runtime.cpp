#include "platform/language_model/llama/llama_runtime.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "ggml.h"
#include "llama.h"
#include "log.h"

namespace platform::lm::llama {
namespace {

void discardLogLine(ggml_log_level, const char*, void*) {}

}  // namespace

void ensureLlamaQuiet() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before any other call: llama.cpp and ggml log from their first call on,
    // and ggml prints a backtrace on its own when it aborts.
    ::setenv("GGML_NO_BACKTRACE", "1", 1);
    ggml_log_set(discardLogLine, nullptr);
    llama_log_set(discardLogLine, nullptr);
    // The chat layer's own logger writes from a thread of its own, started
    // when it is first asked for: nothing passes this threshold, so it is
    // never asked for and its thread never starts (starting and stopping it
    // cost a new turn a thread's round trip before its first token).
    common_log_set_verbosity_thold(-1);
  });
}

void ensureLlamaRuntime() {
  ensureLlamaQuiet();
  static std::once_flag once;
  std::call_once(once, [] { llama_backend_init(); });
}

std::jthread prepareLlamaRuntime() {
  // Here, not on the thread: setting the environment is not safe while
  // another thread may read it, and the caller goes on at once.
  ensureLlamaQuiet();
  try {
    return std::jthread([] { ensureLlamaRuntime(); });
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace platform::lm::llama
