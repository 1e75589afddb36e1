// The errors a scenario scripts: the names of the error types as a scenario
// writes them, and the raising of a scripted error as the platform error class
// and case it stands for. Used by scenario reading and by the simulated device.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string_view>

#include "platform/language_model/simulated/scenario.h"

namespace platform::lm::simulated {

std::optional<ErrorSpec::Type> errorTypeNamed(std::string_view name);
std::string_view errorTypeName(ErrorSpec::Type type);

// Throws the platform error `error` describes: GenerationError and
// LanguageModelError with the case it names (Case::unknown for a case missing
// or not known), "Other" as OtherError, every other type as its own class.
[[noreturn]] void raise(const ErrorSpec& error);

}  // namespace platform::lm::simulated
