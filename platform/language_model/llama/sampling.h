// How the next token is chosen. Defaults, since the bridge never sets any:
// top-k 40, top-p 0.95, min-p 0.05, temperature 0.7, then a random draw; a
// temperature the caller sets replaces 0.7, and 0 or less picks the most
// likely token. A constraint (a grammar) may go first in the chain.
// Thread-safety: a SamplerChain belongs to one generation.
#pragma once

#include <memory>

#include "llama.h"
#include "platform/language_model/language_model.h"

namespace platform::lm::llama {

struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using SamplerChain = std::unique_ptr<llama_sampler, SamplerFree>;
using Sampler = std::unique_ptr<llama_sampler, SamplerFree>;

inline constexpr int kTopK = 40;
inline constexpr float kTopP = 0.95f;
inline constexpr float kMinP = 0.05f;
inline constexpr float kTemperature = 0.7f;

// The chain for `options`; `constraint`, when given, is applied first and
// owned by the chain.
SamplerChain makeSamplerChain(const GenerationOptions& options, Sampler constraint = nullptr);

}  // namespace platform::lm::llama
