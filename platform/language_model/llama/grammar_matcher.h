// llama.cpp's own GBNF parser and matcher, run over whole texts: what the
// grammar sampler would let through, checked character by character without a
// vocabulary and without anything reaching standard error. The argument
// check holds parsed arguments to a tool's grammar with it; the tests and
// fuzz targets hold the grammar writer to llama.cpp with it.
// Thread-safety: a GrammarMatcher is immutable after parse; accepts() may run
// on several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct llama_grammar;

namespace platform::lm::llama {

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
  struct Free {
    void operator()(llama_grammar* grammar) const;
  };
  explicit GrammarMatcher(std::shared_ptr<llama_grammar> grammar) : grammar_(std::move(grammar)) {}
  std::shared_ptr<llama_grammar> grammar_;
};

}  // namespace platform::lm::llama
