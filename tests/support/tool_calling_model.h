// A TestModel (test_model.h) that calls a host's tool, for tests of tool
// calls on a real model at the bridge and in the host libraries.
//
// toolCallingTemplate() is the chat template of a model family that calls
// tools between <tool_call> tags, from the pinned llama.cpp source; it
// describes the tools, writes a default system message when there is none,
// and joins the tools to the instructions.
//
// weatherModel() asks the tool "weather" for Paris and, once it has read a
// sunny result (the byte 0x80 of "☀" marks it), answers from it instead:
//
//   first turn:         "Let me look." then the call
//                       <tool_call>\n{"name": "weather", "arguments": {"city": "Paris"}}\n</tool_call>
//   after "☀ ...":      "It is sunny", " in Paris." (two pieces), then the end of the turn
//
// Its trained context is 4096 tokens. Thread-safety: pure functions.
#pragma once

#include <string>

#include "tests/support/test_model.h"

namespace test_support {

std::string toolCallingTemplate();
TestModel weatherModel();

}  // namespace test_support
