#include "platform/language_model/llama/sampling.h"

namespace platform::lm::llama {

SamplerChain makeSamplerChain(const GenerationOptions& options, Sampler constraint) {
  llama_sampler_chain_params parameters = llama_sampler_chain_default_params();
  parameters.no_perf = true;
  SamplerChain chain(llama_sampler_chain_init(parameters));
  if (constraint) llama_sampler_chain_add(chain.get(), constraint.release());
  const float temperature = options.temperature ? static_cast<float>(*options.temperature) : kTemperature;
  if (temperature <= 0.0f) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    return chain;
  }
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(kTopK));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(kTopP, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(kMinP, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temperature));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  return chain;
}

}  // namespace platform::lm::llama
