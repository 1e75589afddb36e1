// The simulated device's SystemLanguageModel: availability and context size
// as the scenario says, token counts fixed by the scenario or by a default
// rule (a token per started four bytes of UTF-8), or the scenario's error.
// Used by the simulated device. Thread-safety: immutable apart from the
// transcript, which serializes itself.
#pragma once

#include <memory>

#include "platform/language_model/language_model.h"
#include "platform/language_model/simulated/scenario.h"
#include "platform/language_model/simulated/transcript.h"

namespace platform::lm::simulated {

class SimulatedModel final : public SystemLanguageModel {
 public:
  SimulatedModel(std::shared_ptr<const Scenario> scenario, std::shared_ptr<Transcript> transcript)
      : scenario_(std::move(scenario)), transcript_(std::move(transcript)) {}

  Availability availability() const override { return scenario_->availability; }
  int64_t contextSize() const override { return scenario_->contextSize; }
  int64_t tokenCount(const Instructions& instructions) const override;
  int64_t tokenCount(const Prompt& prompt) const override;
  int64_t tokenCount(const Tools& tools) const override;

 private:
  std::shared_ptr<const Scenario> scenario_;
  std::shared_ptr<Transcript> transcript_;
};

}  // namespace platform::lm::simulated
