// Signs a program file in place for quor-codesign: any earlier signature is
// dropped, the new one appended, and the file replaced atomically (a reader
// never sees a half-written program). Thread-safety: one call per file at a time.
#pragma once

#include <optional>
#include <string>

#include "tools/codesign/command_line.h"

namespace quor::codesign {

// Nothing on success; otherwise the reason, one line.
std::optional<std::string> signProgram(const SignCommand& command);

}  // namespace quor::codesign
