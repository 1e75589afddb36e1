// PipeCapture: a pipe whose read end a background thread drains, so code under
// test writes to a real descriptor and the test waits for whole lines.
// Used by the bridge's unit tests. Thread-safety: every member may be called
// from any thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bridge_test {

class PipeCapture {
 public:
  PipeCapture() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t count;
      while ((count = ::read(readEnd_, buffer, sizeof buffer)) > 0) {
        std::lock_guard<std::mutex> hold(lock_);
        text_.append(buffer, static_cast<size_t>(count));
        arrived_.notify_all();
      }
    });
  }
  ~PipeCapture() { close(); }

  int descriptor() const { return writeEnd_; }

  // Ends the stream and waits until everything written has been read.
  void close() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
    if (reader_.joinable()) reader_.join();
    if (readEnd_ >= 0) ::close(readEnd_);
    readEnd_ = -1;
  }

  std::string text() const {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }

  std::vector<std::string> lines() const { return split(text()); }

  // The complete lines once there are at least `count`, or those there are at the timeout.
  std::vector<std::string> waitForLines(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> hold(lock_);
    arrived_.wait_for(hold, timeout, [&] { return split(text_).size() >= count; });
    return split(text_);
  }

 private:
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      result.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return result;
  }

  int readEnd_ = -1;
  int writeEnd_ = -1;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::string text_;
  std::thread reader_;
};

}  // namespace bridge_test
