// The language-model platform of a machine without an on-device model: the
// model is unavailable ("device not eligible") with a 4,096-token context, so
// every turn ends at its availability check. What the shipped bridge runs on.
// Thread-safety: immutable; safe from any thread.
#pragma once

#include <memory>

#include "platform/language_model/language_model.h"

namespace platform::lm {

std::unique_ptr<LanguageModelPlatform> makeUnavailableDevice();

}  // namespace platform::lm
