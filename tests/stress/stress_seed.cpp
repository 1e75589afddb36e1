// The stress tests' seed, fixed unless the environment names another.
#include "tests/stress/stress_seed.h"

#include <cstdio>
#include <cstdlib>

namespace stress {

uint64_t stressSeed() {
  constexpr uint64_t kDefaultSeed = 20261216;
  const char* given = std::getenv("QUOR_STRESS_SEED");
  const uint64_t seed = given != nullptr ? std::strtoull(given, nullptr, 10) : kDefaultSeed;
  std::printf("stress seed %llu (replay with QUOR_STRESS_SEED=%llu)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  return seed;
}

}  // namespace stress
