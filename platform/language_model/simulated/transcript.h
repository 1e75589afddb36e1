// Transcript: the record of every platform operation the bridge performs on
// the simulated device, one JSON line each, handed on (to a file: written
// through to the kernel) as the operation happens, so a call that then fails
// or hangs still has its line. Used by the simulated device and its tests.
// Thread-safety: write() may be called from any thread; lines never interleave.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform::lm::simulated {

class Transcript {
 public:
  // Receives one line at a time, its line feed included.
  using Sink = std::function<void(std::string_view line)>;

  explicit Transcript(Sink sink) : sink_(std::move(sink)) {}

  // A transcript that keeps nothing.
  static std::shared_ptr<Transcript> discarding();
  // Appends to the file at `path`, creating it when missing. Throws
  // std::system_error when the file cannot be opened.
  static std::shared_ptr<Transcript> appendingTo(const std::string& path);

  // REQUIRES: `encodedLine` is one JSON text without a line feed.
  void write(std::string_view encodedLine);

 private:
  std::mutex lock_;
  Sink sink_;
};

}  // namespace platform::lm::simulated
