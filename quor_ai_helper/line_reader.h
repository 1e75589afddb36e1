// Divides a byte stream into command lines: a line ends at LF, a CR right
// before the LF is dropped, empty lines are skipped, and a last line without
// LF still counts. No limit on length; time linear in the input's size.
// Used by the command loop. Thread-safety: one reader per thread.
#pragma once

#include <functional>
#include <string_view>
#include <system_error>

namespace bridge {

// Reading the descriptor failed. Only the reader throws it, so a failure
// while a line is being handled is never taken for one of reading.
class InputReadError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// Calls `onLine` with each non-empty line of `descriptor` until its end.
// Throws InputReadError when reading fails (lines before it are handled);
// whatever `onLine` throws passes through unchanged.
void forEachLine(int descriptor, const std::function<void(std::string_view line)>& onLine);

}  // namespace bridge
