// The check of a call's arguments that a format writes otherwise than as one
// JSON value (XML-like parameters), where no grammar of ours held them: the
// parsed arguments, their members put in the schema's order, must be a text
// our grammar writer's grammar for the tool's parameters admits, matched by
// llama.cpp's own grammar matcher. Used by the answer's turn before the host
// sees a call.
// Thread-safety: pure function.
#pragma once

#include <optional>
#include <string>

#include "platform/language_model/language_model.h"

namespace platform::lm::llama {

// The arguments as compact JSON with every object's members in "x-order"
// order, when they are exactly what `parameters` allows; std::nullopt when
// they are not (or the schema cannot be held by a grammar).
std::optional<std::string> checkedArguments(const GenerationSchema& parameters, const std::string& arguments);

}  // namespace platform::lm::llama
