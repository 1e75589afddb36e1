#include "platform/language_model/llama/grammar_sampler.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <vector>

#include "platform/language_model/language_model.h"

namespace platform::lm::llama {
namespace {

struct Guarded {
  llama_sampler* grammar;
  std::shared_ptr<GrammarState> state;
  llama_token endOfGeneration;
};

const char* guardedName(const llama_sampler*) { return "quor-grammar"; }

void guardedAccept(llama_sampler* sampler, llama_token token) {
  auto* guarded = static_cast<Guarded*>(sampler->ctx);
  // At a dead end the grammar has no state the token could extend.
  if (!guarded->state->deadEnd) llama_sampler_accept(guarded->grammar, token);
}

void guardedApply(llama_sampler* sampler, llama_token_data_array* candidates) {
  auto* guarded = static_cast<Guarded*>(sampler->ctx);
  if (guarded->state->deadEnd) return;
  llama_sampler_apply(guarded->grammar, candidates);
  for (size_t i = 0; i < candidates->size; ++i) {
    if (candidates->data[i].logit != -INFINITY) return;
  }
  guarded->state->deadEnd = true;
  for (size_t i = 0; i < candidates->size; ++i) {
    if (candidates->data[i].id == guarded->endOfGeneration) candidates->data[i].logit = 0.0f;
  }
}

void guardedReset(llama_sampler* sampler) {
  auto* guarded = static_cast<Guarded*>(sampler->ctx);
  llama_sampler_reset(guarded->grammar);
  guarded->state->deadEnd = false;
}

void guardedFree(llama_sampler* sampler) {
  auto* guarded = static_cast<Guarded*>(sampler->ctx);
  llama_sampler_free(guarded->grammar);
  delete guarded;
}

llama_sampler_i guardedInterface = {
    /*.name =*/guardedName,
    /*.accept =*/guardedAccept,
    /*.apply =*/guardedApply,
    /*.reset =*/guardedReset,
    /*.clone =*/nullptr,
    /*.free =*/guardedFree,
    /*.backend_init =*/nullptr,
    /*.backend_accept =*/nullptr,
    /*.backend_apply =*/nullptr,
    /*.backend_set_input =*/nullptr,
    /*.backend_reset =*/nullptr,
    /*.copy_state =*/nullptr,
};

Sampler guard(const llama_vocab* vocab, llama_sampler* grammar, std::shared_ptr<GrammarState> state) {
  if (grammar == nullptr) {
    throw GenerationError(GenerationError::Case::decodingFailure, "the answer's grammar cannot be followed");
  }
  llama_token endOfGeneration = llama_vocab_eot(vocab);
  if (endOfGeneration == LLAMA_TOKEN_NULL) endOfGeneration = llama_vocab_eos(vocab);
  return Sampler(llama_sampler_init(&guardedInterface, new Guarded{grammar, std::move(state), endOfGeneration}));
}


// A lazy grammar not built yet: it watches the answer for a trigger as
// llama.cpp's lazy grammar does (a trigger token, or a pattern found in the
// text so far; a pattern "^...$" matched whole), constrains nothing until
// then, and on the trigger builds that grammar and replays every token into
// it, so it constrains from exactly where it would have.
struct Deferred {
  const llama_vocab* vocab;
  std::function<std::string()> grammar;
  std::vector<std::string> patternTexts;
  std::vector<std::regex> patterns;
  std::vector<llama_token> triggerTokens;
  std::shared_ptr<GrammarState> state;
  std::vector<llama_token> seen;
  std::string text;
  Sampler built;
};

const char* deferredName(const llama_sampler*) { return "quor-deferred-grammar"; }

bool triggers(Deferred& deferred, llama_token token) {
  if (std::find(deferred.triggerTokens.begin(), deferred.triggerTokens.end(), token) != deferred.triggerTokens.end()) {
    return true;
  }
  const size_t end = deferred.text.size();
  deferred.text.resize(end + 64);
  int32_t length = llama_token_to_piece(deferred.vocab, token, deferred.text.data() + end, 64, 0, /*special=*/true);
  if (length < 0) {
    deferred.text.resize(end + static_cast<size_t>(-length));
    length = llama_token_to_piece(deferred.vocab, token, deferred.text.data() + end, -length, 0, /*special=*/true);
  }
  deferred.text.resize(end + static_cast<size_t>(std::max(length, 0)));
  for (size_t i = 0; i < deferred.patterns.size(); ++i) {
    const std::string& pattern = deferred.patternTexts[i];
    const bool whole = !pattern.empty() && pattern.front() == '^' && pattern.back() == '$';
    if (whole && std::regex_match(deferred.text, deferred.patterns[i])) return true;
    if (std::regex_search(deferred.text, deferred.patterns[i])) return true;
  }
  return false;
}

void deferredAccept(llama_sampler* sampler, llama_token token) {
  auto* deferred = static_cast<Deferred*>(sampler->ctx);
  if (deferred->built) {
    llama_sampler_accept(deferred->built.get(), token);
    return;
  }
  deferred->seen.push_back(token);
  if (!triggers(*deferred, token)) return;
  std::vector<const char*> patterns;
  for (const std::string& pattern : deferred->patternTexts) patterns.push_back(pattern.c_str());
  const std::string grammar = deferred->grammar();
  deferred->built = guard(deferred->vocab,
                          llama_sampler_init_grammar_lazy_patterns(deferred->vocab, grammar.c_str(), "root",
                                                                   patterns.data(), patterns.size(),
                                                                   deferred->triggerTokens.data(),
                                                                   deferred->triggerTokens.size()),
                          deferred->state);
  for (const llama_token seen : deferred->seen) llama_sampler_accept(deferred->built.get(), seen);
  deferred->seen.clear();
  deferred->text.clear();
}

void deferredApply(llama_sampler* sampler, llama_token_data_array* candidates) {
  auto* deferred = static_cast<Deferred*>(sampler->ctx);
  if (deferred->built) llama_sampler_apply(deferred->built.get(), candidates);
}

void deferredReset(llama_sampler* sampler) {
  auto* deferred = static_cast<Deferred*>(sampler->ctx);
  deferred->built.reset();
  deferred->seen.clear();
  deferred->text.clear();
  deferred->state->deadEnd = false;
}

void deferredFree(llama_sampler* sampler) { delete static_cast<Deferred*>(sampler->ctx); }

llama_sampler_i deferredInterface = {
    /*.name =*/deferredName,
    /*.accept =*/deferredAccept,
    /*.apply =*/deferredApply,
    /*.reset =*/deferredReset,
    /*.clone =*/nullptr,
    /*.free =*/deferredFree,
    /*.backend_init =*/nullptr,
    /*.backend_accept =*/nullptr,
    /*.backend_apply =*/nullptr,
    /*.backend_set_input =*/nullptr,
    /*.backend_reset =*/nullptr,
    /*.copy_state =*/nullptr,
};

}  // namespace

bool constraintAllows(llama_sampler* constraint, llama_token token) {
  if (constraint->iface == &deferredInterface) {
    auto* deferred = static_cast<Deferred*>(constraint->ctx);
    // Before its trigger a lazy grammar lets every token through.
    return !deferred->built || constraintAllows(deferred->built.get(), token);
  }
  llama_sampler* rules = constraint;
  if (constraint->iface == &guardedInterface) {
    auto* guarded = static_cast<Guarded*>(constraint->ctx);
    // At a dead end the answer is over: only its end comes.
    if (guarded->state->deadEnd) return true;
    rules = guarded->grammar;
  }
  llama_token_data one{token, 0.0f, 0.0f};
  llama_token_data_array alone{&one, 1, -1, false};
  llama_sampler_apply(rules, &alone);
  return one.logit != -INFINITY;
}

Sampler makeGrammarSampler(const llama_vocab* vocab, const std::string& grammar, std::shared_ptr<GrammarState> state) {
  return guard(vocab, llama_sampler_init_grammar(vocab, grammar.c_str(), "root"), std::move(state));
}

Sampler makeLazyGrammarSampler(const llama_vocab* vocab, const std::string& grammar,
                               const std::vector<std::string>& triggerPatterns,
                               const std::vector<llama_token>& triggerTokens, std::shared_ptr<GrammarState> state) {
  std::vector<const char*> patterns;
  for (const std::string& pattern : triggerPatterns) patterns.push_back(pattern.c_str());
  return guard(vocab,
               llama_sampler_init_grammar_lazy_patterns(vocab, grammar.c_str(), "root", patterns.data(), patterns.size(),
                                                        triggerTokens.data(), triggerTokens.size()),
               std::move(state));
}

Sampler makeDeferredGrammarSampler(const llama_vocab* vocab, std::function<std::string()> grammar,
                                   std::vector<std::string> triggerPatterns, std::vector<llama_token> triggerTokens,
                                   std::shared_ptr<GrammarState> state) {
  auto deferred = std::make_unique<Deferred>();
  deferred->vocab = vocab;
  deferred->grammar = std::move(grammar);
  for (const std::string& pattern : triggerPatterns) deferred->patterns.emplace_back(pattern);
  deferred->patternTexts = std::move(triggerPatterns);
  deferred->triggerTokens = std::move(triggerTokens);
  deferred->state = std::move(state);
  return Sampler(llama_sampler_init(&deferredInterface, deferred.release()));
}

}  // namespace platform::lm::llama
