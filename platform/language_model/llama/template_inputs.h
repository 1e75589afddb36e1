// Our conversation as the chat layer's template inputs: each tool's
// parameters as a template shows them, the texts someone wrote (which stay
// plain text) listed in one fixed order, and the same conversation with
// other texts (stand-ins) in their places. Used by ChatFormat::render; the
// chat layer's types appear here, so only the adapter's files include it.
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "chat.h"
#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/chat_message.h"

namespace platform::lm::llama {

// A tool's parameters as the template shows them: the schema text
// (parametersSchemaText) with its references inlined where that is finite
// (templates show no "$ref"), and every object's "properties" in "x-order"
// order; `compact` says the text is the JSON library's compact writing of
// it (false: the schema text is no JSON and is shown as given).
struct ShownParameters {
  std::string text;
  bool compact = false;
};
ShownParameters shownParameters(const std::string& schemaText);

// The texts that are plain text in a rendering, in this order: the messages'
// contents, the tools' descriptions, the texts inside each call's arguments
// (every string), the texts inside each tool's parameters (descriptions,
// titles and the literals of "enum", "const", "default" and "examples").
std::vector<std::string> plainTexts(const std::vector<ChatMessage>& messages,
                                    const std::vector<common_chat_tool>& tools);

// The conversation with `texts` (in plainTexts' order) in place of its own.
// REQUIRES: `texts` has as many entries as plainTexts gives.
common_chat_templates_inputs makeInputs(const std::vector<ChatMessage>& messages, std::vector<common_chat_tool> tools,
                                        const std::vector<std::string>& texts, bool openAssistantTurn,
                                        std::chrono::system_clock::time_point now);

// The conversation with an assistant message of several calls written as
// one message per call, each followed by its result, for templates that
// take one call per message.
std::vector<ChatMessage> oneCallPerMessage(const std::vector<ChatMessage>& messages);

}  // namespace platform::lm::llama
