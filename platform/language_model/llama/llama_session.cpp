#include "platform/language_model/llama/llama_session.h"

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

LlamaSession::LlamaSession(std::shared_ptr<const LoadedModel> model, Tools tools, Instructions instructions)
    : model_(std::move(model)), tools_(std::move(tools)) {
  if (!instructions.text.empty()) conversation_.messages.push_back({"system", std::move(instructions.text), {}, {}, {}});
}

TokenStream& LlamaSession::stream() {
  if (!stream_) stream_ = std::make_unique<TokenStream>(model_);
  return *stream_;
}

void LlamaSession::streamResponse(const Prompt& prompt, const GenerationOptions& options, std::stop_token stop,
                                  const std::function<void(const std::string& snapshot)>& onSnapshot) {
  conversation_.messages.push_back({"user", prompt.text, {}, {}, {}});
  streamAnswer(*model_, stream(), tools_, conversation_, options, stop, onSnapshot);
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
