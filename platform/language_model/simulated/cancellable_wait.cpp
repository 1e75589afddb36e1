#include "platform/language_model/simulated/cancellable_wait.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace platform::lm::simulated {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for a stop or for `milliseconds` (none: without end). The wait runs
// in slices of at most an hour so that a huge count can never overflow the
// clock's arithmetic.
void waitForStopOrTimeout(std::stop_token stop, std::optional<int64_t> milliseconds) {
  std::mutex mutex;
  std::condition_variable stopped;
  bool stopRequested = false;
  // Declared after the mutex and before the lock: it must outlive every lock
  // of the mutex here, since its destructor waits for a callback in flight.
  const std::stop_callback wake(stop, [&] {
    std::lock_guard guard(mutex);
    stopRequested = true;
    stopped.notify_all();
  });

  constexpr int64_t kSliceMilliseconds = 3'600'000;
  std::unique_lock lock(mutex);
  while (!stopRequested) {
    if (milliseconds && *milliseconds <= 0) return;
    const int64_t slice = milliseconds ? std::min(*milliseconds, kSliceMilliseconds) : kSliceMilliseconds;
    const auto sliceStart = Clock::now();
    stopped.wait_until(lock, sliceStart + std::chrono::milliseconds(slice), [&] { return stopRequested; });
    if (milliseconds) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sliceStart).count();
      *milliseconds -= std::max<int64_t>(spent, 0);
    }
  }
}

}  // namespace

void sleepUnlessStopped(std::stop_token stop, int64_t milliseconds) { waitForStopOrTimeout(stop, milliseconds); }

void waitUntilStopped(std::stop_token stop) { waitForStopOrTimeout(stop, std::nullopt); }

}  // namespace platform::lm::simulated
