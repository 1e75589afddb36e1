#include "quor_ai_helper/line_reader.h"

#include <cstring>
#include <memory>
#include <string>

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
  const auto chunk = std::make_unique<char[]>(kChunkSize);
  std::string pending;  // the start of a line whose end has not arrived yet
  while (true) {
    const size_t count = readSome(descriptor, chunk.get(), kChunkSize);
    if (count == 0) break;
    std::string_view fresh(chunk.get(), count);
    // Only the new bytes are searched, so a long line costs linear time.
    for (size_t end = fresh.find('\n'); end != std::string_view::npos; end = fresh.find('\n')) {
      if (pending.empty()) {
        deliver(fresh.substr(0, end), onLine);
      } else {
        pending.append(fresh.substr(0, end));
        deliver(pending, onLine);
        pending.clear();
        pending.shrink_to_fit();  // a huge line's buffer is not kept for life
      }
      fresh.remove_prefix(end + 1);
    }
    pending.append(fresh);
  }
  deliver(pending, onLine);
}

}  // namespace bridge
