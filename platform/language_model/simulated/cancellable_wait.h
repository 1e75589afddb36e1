// Waiting that a turn's cancellation cuts short, for the simulated model's
// pauses. Woken by the stop request itself (a stop callback), never by polling.
// Thread-safety: each call waits on its own state; any thread may request the
// stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace platform::lm::simulated {

// Returns after `milliseconds`, or as soon as a stop is requested on `stop`.
void sleepUnlessStopped(std::stop_token stop, int64_t milliseconds);
// Returns once a stop is requested on `stop`; never, when no stop can come.
void waitUntilStopped(std::stop_token stop);

}  // namespace platform::lm::simulated
