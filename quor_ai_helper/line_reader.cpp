#include "quor_ai_helper/line_reader.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quor_ai_helper/standard_streams.h"

namespace bridge {
namespace {

constexpr size_t kChunkSize = 1 << 20;

void deliver(std::string_view line, const std::function<void(std::string_view)>& onLine) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty()) onLine(line);
}

}  // namespace

void forEachLine(int descriptor, const std::function<void(std::string_view line)>& onLine) {
  // Left uninitialised: zeroing a megabyte would touch every page of it at
  // start-up, where a short command needs only the first.
  const auto chunk = std::make_unique_for_overwrite<char[]>(kChunkSize);
  // The start of a line whose end has not arrived yet, in pieces of about a
  // chunk each. They are joined once the line ends, into a text of exactly
  // its size, each piece freed as it is copied: a huge line is never held in
  // a buffer grown to twice its length, nor twice over while it is joined.
  std::vector<std::string> pieces;
  size_t pendingSize = 0;
  auto joined = [&](std::string_view last) {
    std::string line;
    line.reserve(pendingSize + last.size());
    for (std::string& piece : pieces) {
      line += piece;
      std::string().swap(piece);
    }
    line += last;
    pieces.clear();
    pendingSize = 0;
    return line;
  };
  while (true) {
    size_t count = 0;
    try {
      count = readSome(descriptor, chunk.get(), kChunkSize);
    } catch (const std::system_error& failure) {
      throw InputReadError(failure.code());
    }
    if (count == 0) break;
    std::string_view fresh(chunk.get(), count);
    // Only the new bytes are searched, so a long line costs linear time.
    for (size_t end = fresh.find('\n'); end != std::string_view::npos; end = fresh.find('\n')) {
      if (pieces.empty()) {
        deliver(fresh.substr(0, end), onLine);
      } else {
        deliver(joined(fresh.substr(0, end)), onLine);
      }
      fresh.remove_prefix(end + 1);
    }
    if (fresh.empty()) continue;
    // Small reads (a host writing a byte at a time) fill the last piece
    // rather than each becoming a piece of its own.
    if (pieces.empty() || pieces.back().size() >= kChunkSize) pieces.emplace_back();
    pieces.back().append(fresh);
    pendingSize += fresh.size();
  }
  if (!pieces.empty()) deliver(joined({}), onLine);
}

}  // namespace bridge
