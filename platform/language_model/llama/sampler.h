// A llama.cpp sampler owned: freed with the object. The one type that the
// token sampler (sampling.h) and the grammar's constraints
// (grammar_sampler.h) both speak in, so that neither needs the other's
// header for it.
// Thread-safety: one owner.
#pragma once

#include <memory>

#include "llama.h"

namespace platform::lm::llama {

struct SamplerFree {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using Sampler = std::unique_ptr<llama_sampler, SamplerFree>;

}  // namespace platform::lm::llama
