// snapshotDelta: the exact cases of a stream (extending, equal, rewritten,
// shorter snapshots), characters that span several code points and grow code
// point by code point, canonical equivalence, and a comparison against a
// plain reference that segments both texts whole, on random texts built from
// the code points that make segmentation hard.
#include "quor_ai_helper/snapshot_delta.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>
#include <string>
#include <vector>

#include "quor_ai_helper/json_value.h"

namespace bridge {
namespace {

// Characters of several code points, spelled out so a reader sees them.
const std::string kAcute = "\xCC\x81";                    // U+0301 COMBINING ACUTE ACCENT
const std::string kDecomposedE = "e" + kAcute;            // e + U+0301
const std::string kPrecomposedE = "\xC3\xA9";             // U+00E9
const std::string kZWJ = "\xE2\x80\x8D";                  // U+200D
const std::string kWoman = "\xF0\x9F\x91\xA9";            // U+1F469
const std::string kGirl = "\xF0\x9F\x91\xA7";             // U+1F467
const std::string kSkinTone = "\xF0\x9F\x8F\xBD";         // U+1F3FD
const std::string kFlagF = "\xF0\x9F\x87\xAB";            // U+1F1EB
const std::string kFlagR = "\xF0\x9F\x87\xB7";            // U+1F1F7
const std::string kHangulL = "\xE1\x84\x80";              // U+1100
const std::string kHangulV = "\xE1\x85\xA1";              // U+1161
const std::string kHangulSyllable = "\xEA\xB0\x80";       // U+AC00, the same as L + V
const std::string kArabicNumberSign = "\xD8\x80";         // U+0600, a prepended mark
const std::string kDevanagariVisarga = "\xE0\xA4\x83";    // U+0903, a spacing mark

TEST(SnapshotDelta, StreamOfSnapshots) {
  struct Row {
    std::string name;
    std::vector<std::string> snapshots;
    std::vector<std::string> deltas;
  };
  const std::vector<Row> rows = {
      {"three, five, five sharing three", {"abc", "abcde", "abcXY"}, {"abc", "de", "XY"}},
      {"first snapshot whole, equal one nothing", {"Hello", "Hello", "Hello, world"}, {"Hello", "", ", world"}},
      {"shorter prefix sends nothing", {"Hello world", "Hello", "Hello there"}, {"Hello world", "", " there"}},
      {"rewrite from the start", {"cat", "dog"}, {"cat", "dog"}},
      {"empty snapshots", {"", "a", ""}, {"", "a", ""}},
      // A snapshot that only grew sends exactly what was added, even when it
      // begins inside the last character: the host's text stays the snapshot.
      {"combining mark extends the last character", {"cafe", "caf" + kDecomposedE}, {"cafe", kAcute}},
      {"letter after a precomposed character", {"caf" + kPrecomposedE, "caf" + kPrecomposedE + "s"}, {"caf" + kPrecomposedE, "s"}},
      {"precomposed and decomposed are equal",
       {"caf" + kPrecomposedE, "caf" + kDecomposedE, "caf" + kDecomposedE + "!"},
       {"caf" + kPrecomposedE, "", "!"}},
      {"decomposed text rewritten precomposed, then extended",
       {"x" + kDecomposedE + "y", "x" + kPrecomposedE + "yz"},
       {"x" + kDecomposedE + "y", "z"}},
      {"emoji sequence grows one code point at a time",
       {"Hi " + kWoman, "Hi " + kWoman + kZWJ, "Hi " + kWoman + kZWJ + kGirl, "Hi " + kWoman + kZWJ + kGirl + "!"},
       {"Hi " + kWoman, kZWJ, kGirl, "!"}},
      {"skin tone modifier continues the emoji", {kWoman, kWoman + kSkinTone}, {kWoman, kSkinTone}},
      {"regional indicators pair up",
       {kFlagF, kFlagF + kFlagR, kFlagF + kFlagR + kFlagF, kFlagF + kFlagR + kFlagF + kFlagR},
       {kFlagF, kFlagR, kFlagF, kFlagR}},
      {"Hangul jamo and syllable", {kHangulL, kHangulL + kHangulV, kHangulSyllable + "a"}, {kHangulL, kHangulV, "a"}},
      {"prepended mark joins the next letter", {"1" + kArabicNumberSign, "1" + kArabicNumberSign + "2"}, {"1" + kArabicNumberSign, "2"}},
      {"spacing mark extends", {"\xE0\xA4\x95", "\xE0\xA4\x95" + kDevanagariVisarga}, {"\xE0\xA4\x95", kDevanagariVisarga}},
      {"CR then LF is one character", {"a\r", "a\r\n", "a\r\nb"}, {"a\r", "\n", "b"}},
      // Growing after a rewrite: the rewritten character goes whole, what
      // follows it only as it is added.
      {"rewritten, then extended by a mark", {"cat", "cab", "cab" + kAcute}, {"cat", "b", kAcute}},
      {"shorter snapshot cutting a character", {"ab" + kAcute, "ab"}, {"ab" + kAcute, "b"}},
      {"rewrite inside an emoji sequence",
       {kWoman + kZWJ + kGirl + " ok", kWoman + kZWJ + kWoman + " ok"},
       {kWoman + kZWJ + kGirl + " ok", kWoman + kZWJ + kWoman + " ok"}},
      {"solidus and non-ASCII text pass unchanged", {"a/b", "a/b \xE2\x82\xAC"}, {"a/b", " \xE2\x82\xAC"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.snapshots.size(), row.deltas.size());
    std::string previous;
    for (size_t i = 0; i < row.snapshots.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(snapshotDelta(previous, row.snapshots[i]), row.deltas[i]);
      previous = row.snapshots[i];
    }
  }
}

TEST(SnapshotDelta, IllFormedBytesAreCharactersOfTheirOwn) {
  struct Row {
    std::string previous;
    std::string current;
    std::string delta;
  };
  const std::vector<Row> rows = {
      // A truncated sequence completed later: the text grew from inside a code
      // point, so the completed one is sent whole and each delta stays UTF-8.
      {"a\xC3", "a\xC3\xA9", "\xC3\xA9"},
      {"a\xFF", "a\xFF" "b", "b"},
      {"\x80\x80", "\x80\x80x", "x"},
      {"a\xC3\xA9", "a\xC3", "\xC3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.current);
    EXPECT_EQ(snapshotDelta(row.previous, row.current), row.delta);
  }
}

// The plain reading of the rule: a text that only grew sends what was added;
// otherwise segment both texts from their start, count the leading characters
// that are canonically equivalent pair by pair, and drop that many characters
// from the current text.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> result;
  utf8proc_int32_t state = 0;
  utf8proc_int32_t last = -1;
  size_t start = 0;
  size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t codePoint;
    const auto read = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
    if (read <= 0) throw std::logic_error("the reference takes valid UTF-8 only");
    if (last >= 0 && utf8proc_grapheme_break_stateful(last, codePoint, &state)) {
      result.push_back(text.substr(start, at - start));
      start = at;
    }
    last = codePoint;
    at += static_cast<size_t>(read);
  }
  if (at > start) result.push_back(text.substr(start));
  return result;
}

std::string referenceDelta(const std::string& previous, const std::string& current) {
  if (current.starts_with(previous)) return current.substr(previous.size());
  const auto before = characters(previous);
  const auto now = characters(current);
  size_t same = 0;
  while (same < before.size() && same < now.size() && canonicallyEqual(before[same], now[same])) ++same;
  std::string rest;
  for (size_t i = same; i < now.size(); ++i) rest += now[i];
  return rest;
}

TEST(SnapshotDelta, AgreesWithSegmentingBothTextsWhole) {
  // Code points whose segmentation depends on their neighbours, plus plain
  // letters, spaces and line breaks that let the shortcut begin.
  const std::vector<std::string> alphabet = {
      "a", "e", " ", "\n", "\r", "\t", kAcute, kPrecomposedE, kZWJ, kWoman, kGirl, kSkinTone, kFlagF, kFlagR,
      kHangulL, kHangulV, "\xE1\x86\xA8" /* T */, kHangulSyllable, "\xEA\xB0\x81" /* LVT */, kArabicNumberSign,
      kDevanagariVisarga, "\xE0\xA4\x95" /* KA */, "\xE0\xA5\x8D" /* virama */, "\xE2\x9D\xA4" /* heart */,
      "\xEF\xB8\x8F" /* VS16 */, "\xCC\xA3" /* dot below */, "\xE1\xBB\x87" /* e with circumflex and dot */};
  std::mt19937 random(20240611);
  auto randomText = [&](size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string base = randomText(random() % 12);
    std::string previous = base + randomText(random() % 4);
    std::string current;
    switch (random() % 4) {
      case 0: current = previous + randomText(1 + random() % 3); break;   // extends
      case 1: current = base + randomText(random() % 6); break;            // rewrites the tail
      case 2: current = previous.substr(0, base.size()); break;             // shorter
      default: current = canonicalForm(previous) + randomText(random() % 2); break;  // recomposed
    }
    SCOPED_TRACE(::testing::Message() << "previous=\"" << previous << "\" current=\"" << current << "\"");
    ASSERT_EQ(snapshotDelta(previous, current), referenceDelta(previous, current));
  }
}

}  // namespace
}  // namespace bridge
