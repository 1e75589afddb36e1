// The simulated language-model device: a LanguageModelPlatform that behaves
// as its Scenario scripts and records every operation in a Transcript. What
// quor-ai-helper-sim runs the bridge on, and what the device's tests drive.
// Thread-safety: as LanguageModelPlatform; the scenario is shared read-only
// and the transcript serializes its own lines.
#pragma once

#include <memory>

#include "platform/language_model/language_model.h"
#include "platform/language_model/simulated/scenario.h"
#include "platform/language_model/simulated/transcript.h"

namespace platform::lm::simulated {

std::unique_ptr<LanguageModelPlatform> makeSimulatedDevice(Scenario scenario, std::shared_ptr<Transcript> transcript);

}  // namespace platform::lm::simulated
