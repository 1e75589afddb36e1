// The lines of the simulated device's transcript, one builder per platform
// operation, each returning the encoded line: compact JSON, keys in ascending
// byte order, the solidus and non-ASCII text written as themselves, whole
// numbers without a fraction (the bridge's own output form).
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/language_model/language_model.h"

namespace platform::lm::simulated {

enum class TokenCountSubject { instructions, prompt, tools };

std::string modelLine(UseCase useCase, Guardrails guardrails);
std::string tokenCountLine(TokenCountSubject of, int64_t count);
std::string schemaFromJSONLine(std::string_view jsonText);
std::string schemaAssembledLine(const DynamicGenerationSchema& root);
// REQUIRES: every tool's parameters() may be called.
std::string sessionLine(const Instructions& instructions, const Tools& tools);
std::string streamResponseLine(const Prompt& prompt, const GenerationOptions& options);
std::string respondLine(const Prompt& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                        const GenerationOptions& options);
std::string toolLine(std::string_view name, std::string_view arguments, std::string_view output);

}  // namespace platform::lm::simulated
