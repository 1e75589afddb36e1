// ScratchFolder: a new folder of its own under the system's temporary folder
// (TMPDIR or /tmp), removed with everything in it when the object goes.
//
//   test_support::ScratchFolder scratch("quor-libraries");
//   std::ofstream(scratch / "file") << "text";
//
// Throws std::runtime_error when the folder cannot be made. Removal ignores
// errors (a test that failed may have left the folder read-only).
// Thread-safety: a value; one owner.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_support {

class ScratchFolder {
 public:
  // `prefix` begins the folder's name, which ends in six random characters.
  explicit ScratchFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder " + pattern);
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
