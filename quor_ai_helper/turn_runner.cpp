#include "quor_ai_helper/turn_runner.h"

#include "quor_ai_helper/command_loop.h"

namespace bridge {

void runTurn(const Command&, Output& output, ToolBridge&, platform::lm::LanguageModelPlatform& platform,
             std::stop_token) {
  const auto model = platform.makeModel(platform::lm::UseCase::general,
                                        platform::lm::Guardrails::permissiveContentTransformations);
  const AvailabilityFields availability = availabilityFields(*model);
  if (!availability.available) {
    output.error(errorKind::unavailable, availability.reason.value_or(std::string(wire::unavailableMessage)));
    return;
  }
  // Generation comes with the turn proper; until then an available model
  // closes the turn at once.
  output.send({{std::string(wire::t), JSONValue(wire::doneEvent)}});
}

}  // namespace bridge
