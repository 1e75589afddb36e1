// What quor-codesign says about a signed program: the verify and display
// commands, as text and exit status. Used by its main.
// Thread-safety: no shared state.
#pragma once

#include <string>

#include "tools/codesign/command_line.h"

namespace quor::codesign {

struct Report {
  int exitStatus = 0;
  std::string output;  // for standard output, each line ending in '\n'
  std::string error;   // one line for standard error, or empty
};

Report verifyProgram(const VerifyCommand& command);
Report displayProgram(const DisplayCommand& command);

}  // namespace quor::codesign
