/*
 * Runs the UTF-8 check over a table of byte sequences and compares each verdict with the expected
 * one. Many rows sit on either side of a limit of the encoding, so a bound that is off by one
 * shows up as a named row.
 */
#include "quor_keychain/utf8_text.h"

#include <gtest/gtest.h>

#include "tests/broker/frames.h"

namespace {

using broker_test::Bytes;

struct Utf8Case {
  const char* name;
  Bytes bytes;
  bool valid;
};

TEST(Utf8Text, AcceptsWellFormedAndRejectsEveryIllFormedShape) {
  // For example, E0 A0 80 is U+0800, the first code point that needs three bytes. E0 9F BF would
  // be U+07FF, which fits in two, so it is refused as overlong.
  const std::vector<Utf8Case> cases = {
      {"empty", {}, true},
      {"ascii with NUL", {'a', 0x00, 'b'}, true},
      {"two-byte smallest", {0xC2, 0x80}, true},
      {"three-byte smallest", {0xE0, 0xA0, 0x80}, true},
      {"last before surrogates", {0xED, 0x9F, 0xBF}, true},
      {"first after surrogates", {0xEE, 0x80, 0x80}, true},
      {"four-byte smallest", {0xF0, 0x90, 0x80, 0x80}, true},
      {"U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, true},
      {"combining mark", {'a', '.', 0xCC, 0x81}, true},
      {"lone continuation", {0x80}, false},
      {"overlong NUL", {0xC0, 0x80}, false},
      {"overlong C1", {0xC1, 0xBF}, false},
      {"overlong three-byte", {0xE0, 0x9F, 0xBF}, false},
      {"overlong four-byte", {0xF0, 0x8F, 0xBF, 0xBF}, false},
      {"high surrogate", {0xED, 0xA0, 0x80}, false},
      {"low surrogate", {0xED, 0xBF, 0xBF}, false},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false},
      {"lead F5", {0xF5, 0x80, 0x80, 0x80}, false},
      {"byte FF", {'a', 0xFF}, false},
      {"truncated at end", {'a', 0xE2, 0x82}, false},
      {"ascii where continuation due", {0xE2, 0x41, 0x82}, false},
      {"valid then stray continuation", {0xC3, 0xA9, 0xA9}, false},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quor_keychain::isValidUTF8(c.bytes), c.valid);
  }
}

}  // namespace
