// How the next token is chosen. Defaults, since the bridge never sets any:
// top-k 40, top-p 0.95, min-p 0.05, temperature 0.7, then a random draw; a
// temperature the caller sets replaces 0.7, and 0 or less picks the most
// likely token.
//
// A constraint (a grammar) holds the answer to its rules, but checking every
// token of the vocabulary against a grammar costs more than a small model's
// whole step. So the token is drawn first as if free and only that one is
// checked, by the constraint taking it (the step it must take anyway); only
// when the constraint refuses it are the constraint's rules applied to the
// whole vocabulary and the token drawn again among what they leave. A
// refused first draw is thrown away, so the answer always follows the
// constraint.
// Thread-safety: a TokenSampler belongs to one generation.
#pragma once

#include <memory>
#include <vector>

#include "llama.h"
#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/sampler.h"

namespace platform::lm::llama {

inline constexpr int kTopK = 40;
inline constexpr float kTopP = 0.95f;
inline constexpr float kMinP = 0.05f;
inline constexpr float kTemperature = 0.7f;

class TokenSampler {
 public:
  // The chain for `options`; `constraint`, when given, is what every token
  // must pass (see grammar_sampler.h).
  TokenSampler(const GenerationOptions& options, Sampler constraint);

  // The next token after what `context` read last, chosen and accepted.
  llama_token sample(llama_context* context);

 private:
  // The candidates of the last position's logits, in vocabulary order.
  llama_token_data_array candidates(llama_context* context);

  Sampler chain_;
  Sampler constraint_;
  std::vector<llama_token_data> candidates_;
};

using SamplerChain = std::unique_ptr<TokenSampler>;

SamplerChain makeSamplerChain(const GenerationOptions& options, Sampler constraint = nullptr);

}  // namespace platform::lm::llama
