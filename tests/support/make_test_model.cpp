// quor-test-model: writes a generated test model (see test_model.h) for
// scripts, the demonstration and the benchmarks.
//
//   quor-test-model FILE [--context N] [--loop] PIECE...
//       a tiny model that answers the PIECEs in order (each a token)
//   quor-test-model FILE --realistic [--context N]
//       a model of realistic width (that of small instruct models) with
//       random weights, about 60 million parameters in 16-bit floats, whose
//       every token is a whole word
//   quor-test-model FILE --family NAME [--window N] [--context N]
//                   --reply TEXT [--once-seen KEY TEXT]
//       a model with the real tokenizer and chat template of family NAME
//       (see reply_model.h: llama-3.2, qwen-2.5, qwen3, mistral-nemo, gemma-4,
//       gpt-oss, phi-3.5) that replies TEXT (special tokens parsed) after its
//       generation prompt, and once KEY was read (a tool's result), the other
//       TEXT
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tests/support/reply_model.h"
#include "tests/support/test_model.h"

namespace {

constexpr int kRealisticWords = 4000;

int usage() {
  std::fputs("usage: quor-test-model FILE [--context N] [--loop] PIECE...\n"
             "       quor-test-model FILE --realistic [--context N]\n"
             "       quor-test-model FILE --family NAME [--window N] [--context N] --reply TEXT [--once-seen KEY TEXT]\n",
             stderr);
  return 2;
}

int writeReplyModel(int argc, char** argv) {
  std::string family, reply, key, secondReply;
  int window = 0;
  long long context = 0;
  for (int i = 2; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--family") == 0 && hasValue) {
      family = argv[++i];
    } else if (std::strcmp(argv[i], "--window") == 0 && hasValue) {
      window = std::stoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--context") == 0 && hasValue) {
      context = std::stoll(argv[++i]);
    } else if (std::strcmp(argv[i], "--reply") == 0 && hasValue) {
      reply = argv[++i];
    } else if (std::strcmp(argv[i], "--once-seen") == 0 && i + 2 < argc) {
      key = argv[++i];
      secondReply = argv[++i];
    } else {
      return usage();
    }
  }
  if (family.empty() || reply.empty()) return usage();
  try {
    test_support::ReplyModel model = test_support::familyModel(family);
    if (window != 0) model.setWindow(window);
    if (context != 0) model.setContextLength(context);
    model.reply(reply);
    if (!key.empty()) model.replyOnceSeen(key, secondReply);
    model.write(argv[1]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "quor-test-model: %s\n", failure.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--family") == 0) return writeReplyModel(argc, argv);
  }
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
