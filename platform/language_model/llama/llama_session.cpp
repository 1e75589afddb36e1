#include "platform/language_model/llama/llama_session.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/language_model/llama/generation.h"
#include "platform/language_model/llama/grammar_sampler.h"
#include "platform/language_model/llama/sampling.h"
#include "platform/language_model/llama/schema_grammar.h"
#include "platform/language_model/llama/tool_convention.h"

namespace platform::lm::llama {
namespace {

// What the prompt says when the schema goes with it.
constexpr const char* kSchemaInstruction =
    "Answer with one JSON value, and nothing else, that follows this JSON Schema:\n";

}  // namespace

LlamaSession::LlamaSession(std::shared_ptr<const LoadedModel> model, Tools tools, Instructions instructions,
                           std::shared_ptr<const StateCache> cache)
    : model_(std::move(model)),
      tools_(std::move(tools)),
      instructions_(std::move(instructions.text)),
      cache_(std::move(cache)) {
  if (!instructions_.empty()) conversation_.messages.push_back({"system", instructions_, {}, {}, {}});
}

int64_t LlamaSession::sharedWithNextTurn(const Tools& tools) const {
  // Two such next turns, told apart right after these instructions, one
  // going on the way the bridge folds history and one another way.
  const auto render = [&](const std::string& more, const std::string& prompt) {
    const std::vector<ChatMessage> messages{{"system", instructions_ + more, {}, {}, {}}, {"user", prompt, {}, {}, {}}};
    return model_->tokenize(model_->chatFormat().render(messages, tools, /*openAssistantTurn=*/true).segments,
                            /*atStart=*/true);
  };
  const std::vector<llama_token> one = render("\nUser: a", "b");
  const std::vector<llama_token> other = render(" c", "d");
  return std::mismatch(one.begin(), one.end(), other.begin(), other.end()).first - one.begin();
}

void LlamaSession::readFirstThroughCache(TokenStream& tokens, const Tools& tools) const {
  if (!cache_ || tokens.position() != 0) return;
  // Instructions that cannot fit are refused when read, without rendering them twice first.
  const int64_t room = tokens.room();
  if (static_cast<int64_t>(instructions_.size()) > room && model_->fewestTokens(instructions_.size()) > room) return;
  try {
    tokens.readFirstThrough(cache_, sharedWithNextTurn(tools));
  } catch (const std::exception&) {
    // A conversation the template cannot render twice over is read without the cache.
  }
}

TokenStream& LlamaSession::stream() {
  if (!stream_) stream_ = std::make_unique<TokenStream>(model_);
  return *stream_;
}

void LlamaSession::streamResponse(const Prompt& prompt, const GenerationOptions& options, std::stop_token stop,
                                  const std::function<void(const std::string& snapshot)>& onSnapshot) {
  conversation_.messages.push_back({"user", prompt.text, {}, {}, {}});
  readFirstThroughCache(stream(), tools_);
  streamAnswer(*model_, stream(), tools_, conversation_, options, stop, onSnapshot);
  stream().finishStoring();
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
  conversation_.messages.push_back({"user", text, {}, {}, {}});
  // A structured answer calls no tools: the tools are not offered for it.
  readFirstThroughCache(stream(), {});
  const RenderedChat rendered = readConversation(*model_, stream(), {}, conversation_, stop);
  AnswerReader reader(rendered.answer, model_->vocab());
  std::string answer;
  const GenerationEnd end = generate(
      stream(), sampler.get(), options.maximumResponseTokens, stop,
      [&](const std::string& whole) {
        answer = whole;
        return true;
      },
      nullptr, [&](llama_token token) { return reader.piece(token); });
  stream().finishStoring();
  conversation_.messages.push_back({"assistant", answer, {}, {}, {}});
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
