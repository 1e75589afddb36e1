// Fuzz target for snapshotDelta on pairs of UTF-8 texts: the delta is always a
// suffix of the current text, the host's text plus the delta is the current
// text whenever that only grew, and otherwise the delta is exactly what a
// plain walk over both texts' characters from their first byte leaves.
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quor_ai_helper/snapshot_delta.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// `bytes` with each ill-formed sequence replaced by U+FFFD, one per byte the
// decoder could not start a character at.
std::string wellFormed(std::string_view bytes) {
  std::string text;
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t codePoint = 0;
    utf8proc_ssize_t read = utf8proc_iterate(at, left, &codePoint);
    if (read < 1) {
      codePoint = 0xFFFD;
      read = 1;
    }
    utf8proc_uint8_t encoded[4];
    text.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(utf8proc_encode_char(codePoint, encoded)));
    at += read;
    left -= read;
  }
  return text;
}

// The characters (extended grapheme clusters) of a well-formed text, each as
// its bytes, segmenting from the first code point on.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> found;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_int32_t state = 0, last = -1;
  size_t start = 0;
  for (size_t at = 0; at < text.size();) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t read =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
    require(read > 0);
    if (last >= 0 && utf8proc_grapheme_break_stateful(last, codePoint, &state)) {
      found.push_back(text.substr(start, at - start));
      start = at;
    }
    last = codePoint;
    at += static_cast<size_t>(read);
  }
  if (start < text.size()) found.push_back(text.substr(start));
  return found;
}

std::string composed(std::string_view text) {
  utf8proc_uint8_t* result = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &result, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  require(length >= 0);
  std::string out(reinterpret_cast<const char*>(result), static_cast<size_t>(length));
  std::free(result);
  return out;
}

// The delta by its definition: a text that only grew (both are well formed
// here) gives what was added; otherwise walk both texts' characters in step
// from the start, stop at the first pair that is not canonically equivalent,
// and give the rest of `current` from there.
std::string_view expectedDelta(std::string_view previous, std::string_view current) {
  if (current.starts_with(previous)) return current.substr(previous.size());
  const std::vector<std::string_view> before = characters(previous);
  const std::vector<std::string_view> now = characters(current);
  size_t matchedBytes = 0;
  for (size_t i = 0; i < before.size() && i < now.size(); ++i) {
    if (before[i] != now[i] && composed(before[i]) != composed(now[i])) break;
    matchedBytes += now[i].size();
  }
  return current.substr(matchedBytes);
}

}  // namespace

// The input: the previous text, a 0xFF byte (never part of UTF-8), then the
// current text; without 0xFF the previous text is empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t split = bytes.find('\xFF');
  const std::string previous = split == std::string_view::npos ? std::string() : wellFormed(bytes.substr(0, split));
  const std::string current = wellFormed(split == std::string_view::npos ? bytes : bytes.substr(split + 1));

  const std::string delta = bridge::snapshotDelta(previous, current);
  require(delta.size() <= current.size());
  require(std::string_view(current).ends_with(delta));
  require(delta == expectedDelta(previous, current));
  if (current.starts_with(previous)) require(previous + delta == current);
  require(bridge::snapshotDelta(current, current).empty());
  require(bridge::snapshotDelta("", current) == current);
  return 0;
}
