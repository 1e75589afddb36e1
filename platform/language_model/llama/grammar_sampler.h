// The grammar's place in sampling: llama.cpp's grammar matcher, read once
// from its GBNF text (a ParsedGrammar) and followed from a copy by each
// stretch of an answer, so no stretch reads the text again. The sampler
// checks the one token drawn by taking it (constraintAccepts): the check
// and the step the grammar must take anyway are one walk over the token's
// characters. Applied to a whole vocabulary (after a refusal) it leaves what
// the grammar allows. Guarded so that a grammar which leaves no token at all
// (the vocabulary cannot spell what it asks for) ends the answer with a dead
// end the session reports, instead of a draw among no tokens.
// Thread-safety: a ParsedGrammar is immutable and may be shared; a sampler
// and its state belong to one generation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llama.h"
#include "platform/language_model/llama/sampler.h"

struct llama_grammar;

namespace platform::lm::llama {

struct GrammarState {
  bool deadEnd = false;
};

class ParsedGrammar {
 public:
  // Follows `grammar` (start rule "root") from the first token. Throws
  // GenerationError (decodingFailure) when llama.cpp cannot read it.
  ParsedGrammar(const llama_vocab* vocab, const std::string& grammar);
  // Leaves the text free until one of `triggerPatterns` (regular
  // expressions) matches it or one of `triggerTokens` is generated, then
  // follows `grammar` from the trigger on.
  ParsedGrammar(const llama_vocab* vocab, const std::string& grammar, const std::vector<std::string>& triggerPatterns,
                const std::vector<llama_token>& triggerTokens);

  // A sampler at the grammar's start.
  Sampler follow(std::shared_ptr<GrammarState> state) const;

 private:
  std::shared_ptr<const llama_grammar> grammar_;
};

// Throws as ParsedGrammar's constructors do.
Sampler makeGrammarSampler(const llama_vocab* vocab, const std::string& grammar, std::shared_ptr<GrammarState> state);
Sampler makeLazyGrammarSampler(const llama_vocab* vocab, const std::string& grammar,
                               const std::vector<std::string>& triggerPatterns,
                               const std::vector<llama_token>& triggerTokens, std::shared_ptr<GrammarState> state);

// The same as makeLazyGrammarSampler, for a grammar read once and kept (one
// turn's stretches share it): `parsed` is called only when a trigger appears
// (the tokens before it are then replayed), so an answer that never triggers
// it never builds it, and gives the lazy grammar for these triggers
// (ParsedGrammar's second constructor). Throws from `parsed`.
Sampler makeDeferredGrammarSampler(const llama_vocab* vocab, std::function<ParsedGrammar()> parsed,
                                   std::vector<std::string> triggerPatterns, std::vector<llama_token> triggerTokens,
                                   std::shared_ptr<GrammarState> state);

// Whether `constraint` (one of the samplers made here, or any llama.cpp
// sampler) lets `token` come next, checked for that token alone; when it
// does, the token is accepted (as llama_sampler_accept would), else the
// constraint is left as it was.
bool constraintAccepts(llama_sampler* constraint, llama_token token);

// The same check without accepting the token.
bool constraintAllows(llama_sampler* constraint, llama_token token);

}  // namespace platform::lm::llama
