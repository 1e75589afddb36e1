// runTurn: one conversation turn for a "start" command, from the model's
// creation to its closing done or error event. Run on the turn's own thread.
// Thread-safety: uses only the shared Output and ToolBridge, which are safe
// to share; the command is the turn's own copy.
#pragma once

#include <stop_token>

#include "platform/language_model/language_model.h"
#include "quor_ai_helper/protocol.h"
#include "quor_ai_helper/tool_bridge.h"

namespace bridge {

// Sends the turn's events, ending with exactly one done or error event (an
// unavailable model gives the error alone). Never throws.
void runTurn(const Command& command, Output& output, ToolBridge& bridge,
             platform::lm::LanguageModelPlatform& platform, std::stop_token stop);

}  // namespace bridge
