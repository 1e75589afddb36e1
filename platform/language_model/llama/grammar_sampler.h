// The grammar's place at the head of the sampler chain: llama.cpp's grammar
// sampler, guarded so that a grammar which leaves no token at all (the
// vocabulary cannot spell what it asks for) ends the answer with a dead end
// the session reports, instead of a draw among no tokens.
// Thread-safety: a sampler and its state belong to one generation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llama.h"
#include "platform/language_model/llama/sampling.h"

namespace platform::lm::llama {

struct GrammarState {
  bool deadEnd = false;
};

// Follows `grammar` (start rule "root") from the first token. Throws
// GenerationError (decodingFailure) when llama.cpp cannot build it.
Sampler makeGrammarSampler(const llama_vocab* vocab, const std::string& grammar, std::shared_ptr<GrammarState> state);

// Whether `constraint` (one of the samplers made here) lets `token` come
// next, checked for that token alone.
bool constraintAllows(llama_sampler* constraint, llama_token token);

// Leaves the text free until one of `triggerPatterns` (regular expressions)
// matches it or one of `triggerTokens` is generated, then follows `grammar`
// from the trigger on.
Sampler makeLazyGrammarSampler(const llama_vocab* vocab, const std::string& grammar,
                               const std::vector<std::string>& triggerPatterns,
                               const std::vector<llama_token>& triggerTokens, std::shared_ptr<GrammarState> state);

// The same as makeLazyGrammarSampler, but `grammar` is called for the
// grammar's text only when a trigger appears (the tokens before it are then
// replayed), so an answer that never triggers it never builds it. Throws
// from `grammar`, and as makeGrammarSampler does, when the trigger appears.
Sampler makeDeferredGrammarSampler(const llama_vocab* vocab, std::function<std::string()> grammar,
                                   std::vector<std::string> triggerPatterns, std::vector<llama_token> triggerTokens,
                                   std::shared_ptr<GrammarState> state);

}  // namespace platform::lm::llama
