// What the llama.cpp sessions need to know of the tools beyond the model's
// own chat format: the JSON Schema text a tool's parameters are shown as, and
// how many calls one answer may make. The format itself (how tools are
// described, called and answered) is the model's template's: chat_format.h.
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "platform/language_model/language_model.h"

namespace platform::lm::llama {

// A turn that keeps calling tools past this many calls ends with a
// GenerationError: a model looping on its tools would otherwise never answer.
inline constexpr int maximumToolCallsPerTurn = 8;

// The JSON Schema text a tool's parameters are shown to the model as.
std::string parametersSchemaText(const GenerationSchema& parameters);

}  // namespace platform::lm::llama
