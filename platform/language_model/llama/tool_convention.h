// How tools reach the model and how its calls come back: the tool list in the
// system message inside <tools></tools>, a call written as
// <tool_call>{"name": NAME, "arguments": ARGS}</tool_call>, and the result
// handed back as a user message inside <tool_response></tool_response>; the
// markup most open instruct models are trained on. Used by the llama.cpp
// sessions (prompt, grammar, watching the answer) and by tokenCount.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/language_model/language_model.h"

namespace platform::lm::llama {

inline constexpr std::string_view toolCallOpening = "<tool_call>";
inline constexpr std::string_view toolCallClosing = "</tool_call>";

// A turn that keeps calling tools past this many calls ends with a
// GenerationError: a model looping on its tools would otherwise never answer.
inline constexpr int maximumToolCallsPerTurn = 8;

// What the system message says about the tools, to follow the instructions;
// empty without tools. tokenCount(tools) counts exactly this text.
std::string toolsSystemText(const Tools& tools);

// The system message: the instructions, then the tools' text.
std::string systemMessage(const std::string& instructions, const Tools& tools);

// The JSON Schema text a tool's parameters are shown to the model as.
std::string parametersSchemaText(const GenerationSchema& parameters);

// The grammar of one call, from its opening marker to its closing one: a
// known tool's name and arguments of that tool's schema. Throws
// GenerationSchemaError. REQUIRES: `tools` is not empty.
std::string toolCallGrammar(const Tools& tools);

struct ToolCall {
  std::string name;
  std::string arguments;  // compact JSON text
};

// The call in `text` (the opening marker through the closing one), or nothing
// when it is not a well-formed call.
std::optional<ToolCall> parseToolCall(std::string_view text);

// The call as the assistant's message keeps it in the conversation.
std::string toolCallText(const ToolCall& call);

// The tool's answer as the user message that hands it back.
std::string toolResponseText(const std::string& result);

}  // namespace platform::lm::llama
