#include "platform/language_model/llama/llama_session.h"

#include <stdexcept>

#include "platform/language_model/llama/generation.h"
#include "platform/language_model/llama/sampling.h"
#include "platform/language_model/llama/tool_convention.h"

namespace platform::lm::llama {

std::vector<ChatSegment> renderConversation(const LoadedModel& model, const std::vector<ChatMessage>& messages,
                                            bool openAssistantTurn) {
  try {
    return renderChat(model.chatTemplate(), messages, openAssistantTurn);
  } catch (const std::exception& failure) {
    throw OtherError(failure.what());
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
  tokens.read(model_->tokenize(renderConversation(*model_, messages, /*openAssistantTurn=*/true), atStart), stop);
}

void LlamaSession::streamResponse(const Prompt& prompt, const GenerationOptions& options, std::stop_token stop,
                                  const std::function<void(const std::string& snapshot)>& onSnapshot) {
  readUserTurn(prompt.text, stop);
  const SamplerChain sampler = makeSamplerChain(options);
  generate(stream(), sampler.get(), options.maximumResponseTokens, stop, [&](const std::string& text) {
    onSnapshot(text);
    return true;
  });
}

GeneratedContent LlamaSession::respond(const Prompt&, const GenerationSchema&, bool, const GenerationOptions&,
                                       std::stop_token) {
  throw GenerationError(GenerationError::Case::decodingFailure, "structured answers are not available on this model");
}

}  // namespace platform::lm::llama
