// llama.cpp's own GBNF parser and matcher, run over whole texts: what the
// sampler would let through, checked character by character without a
// vocabulary and without anything reaching standard error. Tests and the
// grammar fuzz target use it to hold the grammar writer to what llama.cpp does.
// Thread-safety: a GrammarAcceptor is immutable after parse; accepts() may
// run on several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct llama_grammar;

namespace quor::test {

class GrammarAcceptor {
 public:
  // The grammar as llama.cpp reads it (start rule "root"), or nothing when
  // llama.cpp would refuse it.
  static std::optional<GrammarAcceptor> parse(const std::string& grammarText);

  // Whether llama.cpp's matcher takes the whole of `text` (UTF-8) and ends
  // where the grammar may end.
  bool accepts(std::string_view text) const;

 private:
  struct Free {
    void operator()(llama_grammar* grammar) const;
  };
  explicit GrammarAcceptor(std::shared_ptr<llama_grammar> grammar) : grammar_(std::move(grammar)) {}
  std::shared_ptr<llama_grammar> grammar_;
};

}  // namespace quor::test
