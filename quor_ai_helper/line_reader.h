// Divides a byte stream into command lines: a line ends at LF, a CR right
// before the LF is dropped, empty lines are skipped, and a last line without
// LF still counts. No limit on length; time linear in the input's size.
// Used by the command loop. Thread-safety: one reader per thread.
#pragma once

#include <functional>
#include <string_view>

namespace bridge {

// Calls `onLine` with each non-empty line of `descriptor` until its end.
// Throws std::system_error when reading fails (lines before it are handled).
void forEachLine(int descriptor, const std::function<void(std::string_view line)>& onLine);

}  // namespace bridge
