// llama.cpp's own GBNF parser and matcher. readGrammar reads a grammar text
// the way llama.cpp's grammar sampler does, without anything reaching
// standard error, and copyGrammar copies one in its present state; the
// grammar sampler (grammar_sampler.h) follows what they make. GrammarMatcher
// runs the matcher over whole texts: what the grammar sampler would let
// through, checked character by character without a vocabulary. The argument
// check holds parsed arguments to a tool's grammar with it; the tests, fuzz
// targets and benchmarks hold the grammar writer to llama.cpp with it.
// Thread-safety: a GrammarMatcher is immutable after parse; accepts() may run
// on several threads at once. A grammar from readGrammar or copyGrammar
// belongs to one thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct llama_grammar;
struct llama_vocab;

namespace platform::lm::llama {

struct GrammarFree {
  void operator()(llama_grammar* grammar) const;
};
using GrammarHandle = std::unique_ptr<llama_grammar, GrammarFree>;

// The grammar of `grammarText` (start rule "root") at its start, as
// llama.cpp reads it; `vocab`, when given, spells the token references a
// grammar may name. Null when llama.cpp would refuse the text (a syntax
// error, an undefined rule, left recursion).
GrammarHandle readGrammar(const std::string& grammarText, const llama_vocab* vocab = nullptr);

// A copy of `grammar` in its present state (its stacks point into the copy's
// own rules), for a new answer to follow from there.
GrammarHandle copyGrammar(const llama_grammar& grammar);

class GrammarMatcher {
 public:
  // The grammar as llama.cpp reads it (start rule "root"), or nothing when
  // llama.cpp would refuse it.
  static std::optional<GrammarMatcher> parse(const std::string& grammarText);

  // Whether llama.cpp's matcher takes the whole of `text` (UTF-8) and ends
  // where the grammar may end.
  bool accepts(std::string_view text) const;

  // How many stacks the matcher holds as each character of `text` (UTF-8)
  // arrives: the alternatives a token's check is run against at that point,
  // and so its cost. One count per character; nothing when the grammar does
  // not take the whole of `text`.
  std::optional<std::vector<size_t>> stacksWhileReading(std::string_view text) const;

 private:
  explicit GrammarMatcher(std::shared_ptr<const llama_grammar> grammar) : grammar_(std::move(grammar)) {}
  std::shared_ptr<const llama_grammar> grammar_;
};

}  // namespace platform::lm::llama
