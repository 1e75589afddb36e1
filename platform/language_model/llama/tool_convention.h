// What the llama.cpp sessions need to know of the tools beyond the model's
// own chat format: the JSON Schema text a tool's parameters are shown as, how
// many calls one answer may make, and the <tool_call> convention for models
// whose template cannot show tools. Where the template can, the format (how
// tools are described, called and answered) is the template's: chat_format.h.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/chat_message.h"

namespace platform::lm::llama {

// A turn that keeps calling tools past this many calls ends with a
// GenerationError: a model looping on its tools would otherwise never answer.
inline constexpr int maximumToolCallsPerTurn = 8;

// The JSON Schema text a tool's parameters are shown to the model as.
std::string parametersSchemaText(const GenerationSchema& parameters);

// The widely trained convention for a template that shows no tools: the
// tools are described at the end of the system message, the model writes
// each call as <tool_call>{"name": ..., "arguments": {...}}</tool_call>, and
// results come back in the user's turn between <tool_response> tags.
struct DescribedTool {
  std::string name;
  std::string description;
  std::string parameters;  // JSON Schema text
  // `parameters` is already the JSON library's compact writing of the
  // schema, so the description takes it as it is instead of writing it anew.
  bool parametersCompact = false;
};

// `messages` with the tools described in the system message (one is added
// first when there is none), each assistant's calls written after its text,
// and each run of tool results as one user message.
std::vector<ChatMessage> withToolsDescribed(const std::vector<ChatMessage>& messages,
                                            const std::vector<DescribedTool>& tools);

// A chat template that speaks the convention, from which the chat layer
// derives the parser and call grammar of answers written in it.
extern const char* const kToolCallConventionTemplate;

}  // namespace platform::lm::llama
