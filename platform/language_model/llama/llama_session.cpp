#include "platform/language_model/llama/llama_session.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/language_model/llama/generation.h"
#include "platform/language_model/llama/grammar_sampler.h"
#include "platform/language_model/llama/sampling.h"
#include "platform/language_model/llama/schema_grammar.h"
#include "platform/language_model/llama/tool_convention.h"
#include "platform/language_model/llama/tool_turn.h"

namespace platform::lm::llama {
namespace {

// What the prompt says when the schema goes with it.
constexpr const char* kSchemaInstruction =
    "Answer with one JSON value, and nothing else, that follows this JSON Schema:\n";

}  // namespace

std::vector<ChatSegment> renderConversation(const LoadedModel& model, const std::vector<ChatMessage>& messages,
                                            bool openAssistantTurn) {
  try {
    return renderChat(model.chatTemplate(), messages, openAssistantTurn);
  } catch (const std::exception& failure) {
    throw OtherError(failure.what());
  }
}

void refuseWhatCannotFit(const LoadedModel& model, const std::vector<ChatSegment>& conversation, int64_t room,
                         int64_t contextTokens) {
  size_t bytes = 0;
  for (const ChatSegment& segment : conversation) bytes += segment.text.size();
  // Tokenizing megabytes takes seconds; a text that cannot fit is refused at once.
  if (static_cast<int64_t>(bytes) > room && model.fewestTokens(bytes) > room) {
    throw GenerationError(GenerationError::Case::exceededContextWindowSize,
                          "the conversation does not fit in the model's context of " + std::to_string(contextTokens) +
                              " tokens");
  }
}

LlamaSession::LlamaSession(std::shared_ptr<const LoadedModel> model, Tools tools, Instructions instructions)
    : model_(std::move(model)), tools_(std::move(tools)), instructions_(std::move(instructions.text)) {}

TokenStream& LlamaSession::stream() {
  if (!stream_) stream_ = std::make_unique<TokenStream>(model_);
  return *stream_;
}

std::vector<ChatMessage> LlamaSession::systemMessages() const {
  std::string system = systemMessage(instructions_, tools_);
  if (system.empty()) return {};
  return {{"system", std::move(system)}};
}

void LlamaSession::readUserTurn(const std::string& prompt, std::stop_token stop) {
  TokenStream& tokens = stream();
  const bool atStart = tokens.position() == 0;
  std::vector<ChatMessage> messages = atStart ? systemMessages() : std::vector<ChatMessage>{};
  messages.push_back({"user", prompt});
  const std::vector<ChatSegment> conversation = renderConversation(*model_, messages, /*openAssistantTurn=*/true);
  refuseWhatCannotFit(*model_, conversation, tokens.room(), tokens.contextTokens());
  tokens.read(model_->tokenize(conversation, atStart), stop);
}

void LlamaSession::streamResponse(const Prompt& prompt, const GenerationOptions& options, std::stop_token stop,
                                  const std::function<void(const std::string& snapshot)>& onSnapshot) {
  if (!tools_.empty()) {
    TokenStream& tokens = stream();
    streamWithTools(*model_, tokens, tools_, tokens.position() == 0 ? systemMessages() : std::vector<ChatMessage>{},
                    prompt.text, options, stop, onSnapshot);
    return;
  }
  readUserTurn(prompt.text, stop);
  const SamplerChain sampler = makeSamplerChain(options);
  generate(stream(), sampler.get(), options.maximumResponseTokens, stop, [&](const std::string& text) {
    onSnapshot(text);
    return true;
  });
}

GeneratedContent LlamaSession::respond(const Prompt& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                                       const GenerationOptions& options, std::stop_token stop) {
  const std::string grammar = answerGrammar(schema);
  std::string text = prompt.text;
  if (includeSchemaInPrompt) {
    if (!text.empty()) text += "\n\n";
    text += kSchemaInstruction;
    text += parametersSchemaText(schema);
  }
  auto state = std::make_shared<GrammarState>();
  const SamplerChain sampler = makeSamplerChain(options, makeGrammarSampler(model_->vocab(), grammar, state));
  readUserTurn(text, stop);
  std::string answer;
  const GenerationEnd end = generate(stream(), sampler.get(), options.maximumResponseTokens, stop,
                                     [&](const std::string& whole) {
                                       answer = whole;
                                       return true;
                                     });
  if (state->deadEnd) {
    throw GenerationError(GenerationError::Case::decodingFailure,
                          "the model's vocabulary cannot spell an answer of this schema");
  }
  if (end == GenerationEnd::tokenLimit) {
    throw GenerationError(GenerationError::Case::decodingFailure,
                          "the answer was cut off at the token limit before it was whole");
  }
  if (!nlohmann::json::accept(answer)) {
    throw GenerationError(GenerationError::Case::decodingFailure, "the answer is not a JSON text");
  }
  return GeneratedContent{answer};
}

}  // namespace platform::lm::llama
