// ScratchFolder: a new folder of its own under the system's temporary folder
// (TMPDIR or /tmp), removed with everything in it when the object goes.
//
//   test_support::ScratchFolder scratch("quor-libraries");
//   std::ofstream(scratch / "file") << "text";
//
// For a program run as another user, openToEveryone() lets every user
// through the folder and copyIn() gives them its copies: the system's
// temporary folder is open to everyone, wherever the checkout lies.
//
// Throws std::runtime_error when the folder cannot be made, and
// std::filesystem::filesystem_error when a copy fails. Removal ignores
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

  // Every user may list the folder and pass through it (mode 0755).
  void openToEveryone() const { std::filesystem::permissions(path_, everyone); }
  // Copies `file` into the folder as `name`, readable and executable by every
  // user (mode 0755); the copy's path.
  std::filesystem::path copyIn(const std::filesystem::path& file, const std::string& name) const {
    const std::filesystem::path copy = path_ / name;
    std::filesystem::copy_file(file, copy);
    std::filesystem::permissions(copy, everyone);
    return copy;
  }

 private:
  static constexpr std::filesystem::perms everyone =
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
      std::filesystem::perms::others_read | std::filesystem::perms::others_exec;

  std::filesystem::path path_;
};

}  // namespace test_support
