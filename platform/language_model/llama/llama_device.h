// The language-model platform of a Linux machine: the on-device model is a
// GGUF file installed in the user's or the system's data folder (see
// model_location.h), run in this process by llama.cpp. Availability and the
// context size come from the file's metadata alone; the weights are loaded
// once, when a turn first needs them. What the shipped quor-ai-helper runs on.
// Thread-safety: the platform and its models may be used from any thread; a
// session belongs to its turn's thread.
#pragma once

#include <memory>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/model_location.h"

namespace platform::lm::llama {

// The newest system release the bridge knows: this platform offers token
// counts, the context size and the newest options and error types.
inline constexpr OperatingSystemVersion kReportedSystemVersion{27, 0};
// The context reported when no usable model is installed.
inline constexpr int64_t kContextTokensWithoutModel = 4096;

std::unique_ptr<LanguageModelPlatform> makeLlamaDevice(DataFolders folders);
// With the data folders of this process's environment.
std::unique_ptr<LanguageModelPlatform> makeLlamaDevice();

}  // namespace platform::lm::llama
