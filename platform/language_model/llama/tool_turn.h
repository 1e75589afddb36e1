// A streamed answer during which the model may call the session's tools: the
// answer is watched for the opening marker of a call, the call is held to a
// known tool's name and arguments by a grammar from there, the tool is called
// (waiting for its result), and the conversation goes on with the call and
// its result in it, until the model answers without calling. The markup of a
// call never reaches a snapshot.
// Thread-safety: runs on the session's thread; tools are called on it.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/chat_prompt.h"
#include "platform/language_model/llama/loaded_model.h"
#include "platform/language_model/llama/token_stream.h"

namespace platform::lm::llama {

// Reads `conversation` (what comes before the prompt in this context: the
// system message on a fresh context, else nothing), then the prompt, and
// streams the answer. Throws as LanguageModelSession::streamResponse does;
// GenerationError (decodingFailure) for a call that cannot be carried out or
// one call more than maximumToolCallsPerTurn. REQUIRES: `tools` is not empty.
void streamWithTools(const LoadedModel& model, TokenStream& stream, const Tools& tools,
                     std::vector<ChatMessage> conversation, const std::string& prompt,
                     const GenerationOptions& options, std::stop_token stop,
                     const std::function<void(const std::string& snapshot)>& onSnapshot);

}  // namespace platform::lm::llama
