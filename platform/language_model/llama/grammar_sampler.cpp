#include "platform/language_model/llama/grammar_sampler.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <stdexcept>
#include <utility>

#include "llama-grammar.h"
#include "llama-vocab.h"
#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/grammar_matcher.h"
#include "platform/language_model/llama/trigger_pattern.h"

namespace platform::lm::llama {
namespace {

struct Guarded {
  GrammarHandle grammar;
  std::shared_ptr<const llama_grammar> start;  // for reset
  std::shared_ptr<GrammarState> state;
  llama_token endOfGeneration;
};

const char* guardedName(const llama_sampler*) { return "quor-grammar"; }

void guardedAccept(llama_sampler* sampler, llama_token token) {
  auto* guarded = static_cast<Guarded*>(sampler->ctx);
  // At a dead end the grammar has no state the token could extend.
  if (!guarded->state->deadEnd) llama_grammar_accept_impl(*guarded->grammar, token);
}

void guardedApply(llama_sampler* sampler, llama_token_data_array* candidates) {
  auto* guarded = static_cast<Guarded*>(sampler->ctx);
  if (guarded->state->deadEnd) return;
  llama_grammar_apply_impl(*guarded->grammar, candidates);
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
  guarded->grammar = copyGrammar(*guarded->start);
  guarded->state->deadEnd = false;
}

void guardedFree(llama_sampler* sampler) { delete static_cast<Guarded*>(sampler->ctx); }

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

// Whether llama.cpp's matcher reads `piece` as whole characters only: it
// sizes each sequence by its first byte alone (a byte from 0xF8 up counting
// as the first of four), and a sequence left open or begun by a
// continuation byte is what its one-token check alone judges rightly.
bool wholeCharacters(const std::string& piece) {
  static constexpr size_t lengthByHighBits[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
  if (piece.find('\0') != std::string::npos) return false;
  size_t at = 0;
  while (at < piece.size()) {
    const size_t length = lengthByHighBits[static_cast<unsigned char>(piece[at]) >> 4];
    if (length == 0) return false;
    at += length;
  }
  return at == piece.size();
}

// llama.cpp's check of one token: the grammar applied to it alone.
bool allowsAlone(llama_sampler* constraint, llama_token token) {
  llama_token_data one{token, 0.0f, 0.0f};
  llama_token_data_array alone{&one, 1, -1, false};
  llama_sampler_apply(constraint, &alone);
  return one.logit != -INFINITY;
}

// Takes `token` if the grammar allows it, else leaves the grammar as it was.
bool takes(llama_grammar& grammar, llama_token token) {
  const llama_vocab& vocab = *grammar.vocab;
  if (grammar.awaiting_trigger) {
    // Free text until the trigger: every token is allowed.
    llama_grammar_accept_impl(grammar, token);
    return true;
  }
  if (vocab.is_eog(token)) {
    for (const llama_grammar_stack& stack : grammar.stacks) {
      if (stack.empty()) return true;  // taking the end changes nothing
    }
    return false;
  }
  const std::string& piece = vocab.token_to_piece(token);
  if (piece.empty() || piece[0] == 0) return false;
  if (grammar.partial_utf8.n_remain != 0 || !wholeCharacters(piece)) {
    // Part of a character: llama.cpp's check knows which first bytes the
    // grammar can still complete, the step alone does not.
    llama_token_data one{token, 0.0f, 0.0f};
    llama_token_data_array alone{&one, 1, -1, false};
    llama_grammar_apply_impl(grammar, &alone);
    if (one.logit == -INFINITY) return false;
    llama_grammar_accept_impl(grammar, token);
    return true;
  }
  // The step throws when no stack can take the token, having lost them.
  llama_grammar_stacks before = grammar.stacks;
  const llama_partial_utf8 partial = grammar.partial_utf8;
  try {
    llama_grammar_accept_token(grammar, token, piece);
    return true;
  } catch (const std::runtime_error&) {
    grammar.stacks = std::move(before);
    grammar.partial_utf8 = partial;
    return false;
  }
}

GenerationError unreadable() {
  return GenerationError(GenerationError::Case::decodingFailure, "the answer's grammar cannot be followed");
}

// A lazy grammar not built yet: it watches the answer for a trigger as
// llama.cpp's lazy grammar does (a trigger token, or a pattern found in the
// text so far; a pattern "^...$" matched whole), constrains nothing until
// then, and on the trigger builds that grammar and replays every token into
// it, so it constrains from exactly where it would have.
struct Deferred {
  const llama_vocab* vocab;
  std::function<ParsedGrammar()> parsed;
  std::vector<llama_grammar_trigger_pattern> patterns;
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
  return std::any_of(deferred.patterns.begin(), deferred.patterns.end(),
                     [&](const llama_grammar_trigger_pattern& pattern) {
                       return pattern.find(deferred.text) != std::string::npos;
                     });
}

void deferredAccept(llama_sampler* sampler, llama_token token) {
  auto* deferred = static_cast<Deferred*>(sampler->ctx);
  if (deferred->built) {
    llama_sampler_accept(deferred->built.get(), token);
    return;
  }
  deferred->seen.push_back(token);
  if (!triggers(*deferred, token)) return;
  deferred->built = deferred->parsed().follow(deferred->state);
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

ParsedGrammar::ParsedGrammar(const llama_vocab* vocab, const std::string& grammar) {
  GrammarHandle read = readGrammar(grammar, vocab);
  if (!read) throw unreadable();
  grammar_ = std::shared_ptr<const llama_grammar>(read.release(), GrammarFree{});
}

ParsedGrammar::ParsedGrammar(const llama_vocab* vocab, const std::string& grammar,
                             const std::vector<std::string>& triggerPatterns,
                             const std::vector<llama_token>& triggerTokens) {
  GrammarHandle read = readGrammar(grammar, vocab);
  if (!read) throw unreadable();
  read->lazy = true;
  read->awaiting_trigger = true;
  read->trigger_tokens = triggerTokens;
  try {
    for (const std::string& pattern : triggerPatterns) {
      read->trigger_patterns.push_back(triggerPattern(pattern));
    }
  } catch (const std::regex_error&) {
    throw unreadable();
  }
  grammar_ = std::shared_ptr<const llama_grammar>(read.release(), GrammarFree{});
}

Sampler ParsedGrammar::follow(std::shared_ptr<GrammarState> state) const {
  const llama_vocab* vocab = grammar_->vocab;
  llama_token endOfGeneration = llama_vocab_eot(vocab);
  if (endOfGeneration == LLAMA_TOKEN_NULL) endOfGeneration = llama_vocab_eos(vocab);
  return Sampler(llama_sampler_init(&guardedInterface,
                                    new Guarded{copyGrammar(*grammar_), grammar_, std::move(state), endOfGeneration}));
}

Sampler makeGrammarSampler(const llama_vocab* vocab, const std::string& grammar, std::shared_ptr<GrammarState> state) {
  return ParsedGrammar(vocab, grammar).follow(std::move(state));
}

Sampler makeLazyGrammarSampler(const llama_vocab* vocab, const std::string& grammar,
                               const std::vector<std::string>& triggerPatterns,
                               const std::vector<llama_token>& triggerTokens, std::shared_ptr<GrammarState> state) {
  return ParsedGrammar(vocab, grammar, triggerPatterns, triggerTokens).follow(std::move(state));
}

Sampler makeDeferredGrammarSampler(const llama_vocab* vocab, std::function<ParsedGrammar()> parsed,
                                   std::vector<std::string> triggerPatterns, std::vector<llama_token> triggerTokens,
                                   std::shared_ptr<GrammarState> state) {
  auto deferred = std::make_unique<Deferred>();
  deferred->vocab = vocab;
  deferred->parsed = std::move(parsed);
  try {
    for (const std::string& pattern : triggerPatterns) deferred->patterns.push_back(triggerPattern(pattern));
  } catch (const std::regex_error&) {
    throw unreadable();
  }
  deferred->triggerTokens = std::move(triggerTokens);
  deferred->state = std::move(state);
  return Sampler(llama_sampler_init(&deferredInterface, deferred.release()));
}

bool constraintAllows(llama_sampler* constraint, llama_token token) {
  if (constraint->iface == &deferredInterface) {
    auto* deferred = static_cast<Deferred*>(constraint->ctx);
    // Before its trigger a lazy grammar lets every token through.
    return !deferred->built || constraintAllows(deferred->built.get(), token);
  }
  if (constraint->iface != &guardedInterface) return allowsAlone(constraint, token);
  auto* guarded = static_cast<Guarded*>(constraint->ctx);
  // At a dead end the answer is over: only its end comes.
  if (guarded->state->deadEnd) return true;
  // The grammar itself: the guard would take a refusal for a dead end.
  llama_token_data one{token, 0.0f, 0.0f};
  llama_token_data_array alone{&one, 1, -1, false};
  llama_grammar_apply_impl(*guarded->grammar, &alone);
  return one.logit != -INFINITY;
}

bool constraintAccepts(llama_sampler* constraint, llama_token token) {
  if (constraint->iface == &deferredInterface) {
    auto* deferred = static_cast<Deferred*>(constraint->ctx);
    if (deferred->built) return constraintAccepts(deferred->built.get(), token);
    // Before its trigger a lazy grammar lets every token through.
    llama_sampler_accept(constraint, token);
    return true;
  }
  if (constraint->iface != &guardedInterface) {
    if (!allowsAlone(constraint, token)) return false;
    llama_sampler_accept(constraint, token);
    return true;
  }
  auto* guarded = static_cast<Guarded*>(constraint->ctx);
  // At a dead end the answer is over: only its end comes.
  if (guarded->state->deadEnd) return true;
  return takes(*guarded->grammar, token);
}

}  // namespace platform::lm::llama
