// snapshotDelta over a whole streamed answer: answers of 1,000 and 20,000
// characters arriving one character (or one code point) at a time, each
// snapshot the whole text so far. The baseline is a memcmp of the same bytes
// (the old snapshot against the start of the new one) in the same run: the
// least any comparison of the two snapshots can cost. "per_snapshot" is the
// time of one snapshot.
//
//   build/.../bin/snapshot_delta_benchmark --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quor_ai_helper/snapshot_delta.h"

namespace {

// A streamed answer and the byte offsets where each of its snapshots ends.
struct Answer {
  std::string text;
  std::vector<size_t> snapshotEnds;
};

// One character each: mostly letters and spaces, with the characters that
// make segmentation work: precomposed and decomposed accents, an emoji ZWJ
// sequence, a flag, a skin-tone modifier and a line break.
const std::vector<std::string> kCharacters = {
    "T", "h", "e", " ", "w", "e", "a", "t", "h", "e", "r", " ", "i", "n", " ", "L", "i", "s", "b", "o", "n", ":",
    " ", "c", "a", "f", "\xC3\xA9", " ", "c", "a", "f", "e\xCC\x81", ",", " ",
    "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",  // family
    " ", "\xF0\x9F\x87\xB5\xF0\x9F\x87\xB9",                                       // flag
    " ", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",                                       // thumbs up, skin tone
    ".", "\n"};

// `characters` user-perceived characters; with `byCodePoint` a snapshot ends
// after every code point, so joiners and combining marks arrive on their own
// and extend the character before them.
Answer makeAnswer(size_t characters, bool byCodePoint) {
  Answer answer;
  for (size_t count = 0; count < characters; ++count) {
    const std::string& next = kCharacters[count % kCharacters.size()];
    for (size_t at = 0; at < next.size();) {
      size_t length = 1;
      while (at + length < next.size() && (static_cast<unsigned char>(next[at + length]) & 0xC0) == 0x80) ++length;
      answer.text.append(next, at, length);
      at += length;
      if (byCodePoint || at == next.size()) answer.snapshotEnds.push_back(answer.text.size());
    }
  }
  return answer;
}

void streamDeltas(benchmark::State& state, bool byCodePoint) {
  const Answer answer = makeAnswer(static_cast<size_t>(state.range(0)), byCodePoint);
  const std::string_view text = answer.text;
  for (auto _ : state) {
    size_t previousEnd = 0;
    for (const size_t end : answer.snapshotEnds) {
      std::string delta = bridge::snapshotDelta(text.substr(0, previousEnd), text.substr(0, end));
      benchmark::DoNotOptimize(delta);
      previousEnd = end;
    }
  }
  state.counters["snapshots"] = static_cast<double>(answer.snapshotEnds.size());
  state.counters["per_snapshot"] = benchmark::Counter(static_cast<double>(answer.snapshotEnds.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_SnapshotDelta(benchmark::State& state) { streamDeltas(state, false); }
void BM_SnapshotDeltaByCodePoint(benchmark::State& state) { streamDeltas(state, true); }

void BM_MemcmpBaseline(benchmark::State& state) {
  const Answer answer = makeAnswer(static_cast<size_t>(state.range(0)), false);
  const std::string_view text = answer.text;
  for (auto _ : state) {
    size_t previousEnd = 0;
    for (const size_t end : answer.snapshotEnds) {
      const std::string_view previous = text.substr(0, previousEnd);
      const std::string_view current = text.substr(0, end);
      benchmark::DoNotOptimize(previous.data());
      benchmark::DoNotOptimize(current.data());
      int order = std::memcmp(previous.data(), current.data(), previous.size());
      benchmark::DoNotOptimize(order);
      previousEnd = end;
    }
  }
  state.counters["snapshots"] = static_cast<double>(answer.snapshotEnds.size());
  state.counters["per_snapshot"] = benchmark::Counter(static_cast<double>(answer.snapshotEnds.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

BENCHMARK(BM_SnapshotDelta)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcmpBaseline)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotDeltaByCodePoint)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
