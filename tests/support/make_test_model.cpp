// quor-test-model: writes a generated test model (see test_model.h) for
// scripts, the demonstration and the benchmarks.
//
//   quor-test-model FILE [--context N] [--loop] PIECE...
//       a tiny model that answers the PIECEs in order (each a token)
//   quor-test-model FILE --realistic [--context N]
//       a model of realistic width (that of small instruct models) with
//       random weights, about 60 million parameters in 16-bit floats, whose
//       every token is a whole word
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tests/support/test_model.h"

namespace {

constexpr int kRealisticWords = 4000;

int usage() {
  std::fputs("usage: quor-test-model FILE [--context N] [--loop] PIECE...\n"
             "       quor-test-model FILE --realistic [--context N]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  test_support::TestModel model;
  std::vector<std::string> pieces;
  bool loop = false, realistic = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--context") == 0 && i + 1 < argc) {
      model.setContextLength(std::stoll(argv[++i]));
    } else if (std::strcmp(argv[i], "--loop") == 0) {
      loop = true;
    } else if (std::strcmp(argv[i], "--realistic") == 0) {
      realistic = true;
    } else {
      pieces.emplace_back(argv[i]);
    }
  }
  try {
    if (realistic) {
      for (int word = 0; word < kRealisticWords; ++word) model.token(" w" + std::to_string(word));
      model.setName("quor realistic-width random model");
      model.setRandomWeights(/*embedding=*/1024, /*feedForward=*/2816, /*layers=*/4, /*heads=*/16, /*seed=*/7);
    } else {
      model.answer(pieces, loop);
    }
    model.write(argv[1]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "quor-test-model: %s\n", failure.what());
    return 1;
  }
  return 0;
}
