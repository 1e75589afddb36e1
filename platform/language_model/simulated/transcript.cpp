#include "platform/language_model/simulated/transcript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::lm::simulated {
namespace {

// Owns the descriptor so it is closed with the last sink that holds it.
class AppendOnlyFile {
 public:
  explicit AppendOnlyFile(const std::string& path)
      : descriptor_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open transcript " + path);
  }
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;
  ~AppendOnlyFile() { ::close(descriptor_); }

  // A failed write is dropped: the transcript is an observer and must never
  // change what the bridge sees.
  void write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(written));
    }
  }

 private:
  int descriptor_;
};

}  // namespace

std::shared_ptr<Transcript> Transcript::discarding() {
  return std::make_shared<Transcript>([](std::string_view) {});
}

std::shared_ptr<Transcript> Transcript::appendingTo(const std::string& path) {
  auto file = std::make_shared<const AppendOnlyFile>(path);
  return std::make_shared<Transcript>([file](std::string_view line) { file->write(line); });
}

void Transcript::write(std::string_view encodedLine) {
  std::string line;
  line.reserve(encodedLine.size() + 1);
  line.append(encodedLine).push_back('\n');
  std::lock_guard guard(lock_);
  sink_(line);
}

}  // namespace platform::lm::simulated
