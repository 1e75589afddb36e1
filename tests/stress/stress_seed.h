// The seed of a stress run: QUOR_STRESS_SEED when set, else a fixed value,
// printed so that a failure replays with the same draws.
// Used by every stress test. Thread-safety: call from one thread.
#pragma once

#include <cstdint>

namespace stress {

uint64_t stressSeed();

}  // namespace stress
