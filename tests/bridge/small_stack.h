// runOnSmallStack: runs a test body on a thread with a stack far smaller than
// a turn's thread gets, so that a recursion whose frames grow shows as a crash
// here before it shows in a turn. For the schema tests.
// Thread-safety: blocks until the body has run; the body runs alone.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace bridge::testing {

// A tenth of the usual 8 MiB thread stack still leaves room for sanitizer
// frames at the deepest nesting the JSON reader admits.
inline constexpr size_t smallStackBytes = size_t{2} << 20;

// Returns false when the thread could not be started.
inline bool runOnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, smallStackBytes);
  pthread_t thread;
  auto start = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  const bool started =
      pthread_create(&thread, &attributes, start, const_cast<std::function<void()>*>(&body)) == 0;
  pthread_attr_destroy(&attributes);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace bridge::testing
