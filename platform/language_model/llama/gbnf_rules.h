// The pieces of GBNF text, the grammar notation that llama.cpp's sampler
// follows: quoted literals, decimal ranges, and a table of named rules that
// gives equal bodies one name. The schema grammar writer builds on these.
// Thread-safety: free functions are pure; a GbnfRules belongs to one writer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::lm::llama {

// The parts joined into one text (for building rule bodies).
std::string concat(std::initializer_list<std::string_view> parts);

// A GBNF literal that matches exactly `text`. Characters outside printable
// ASCII are written as escapes, so the grammar text itself stays ASCII.
// REQUIRES: `text` is well-formed UTF-8.
std::string gbnfLiteral(std::string_view text);

// A parenthesised GBNF expression matching the decimal writing (no sign, no
// leading zeros) of exactly the integers in [low, high].
// REQUIRES: low <= high.
std::string gbnfDecimalRange(uint64_t low, uint64_t high);

// A parenthesised GBNF expression matching exactly the texts of `texts`
// (none empty), those that begin alike sharing that beginning, so that
// llama.cpp's matcher keeps one stack for it rather than one per text.
std::string gbnfLiteralsFactored(const std::vector<std::string>& texts);

class GbnfRules {
 public:
  GbnfRules() = default;
  // A table that keeps nothing, for a pass that only decides what a grammar
  // would hold: every rule is named "r", and no text is ever written.
  static GbnfRules keepingNothing();
  // Whether this table keeps its rules (false for keepingNothing()). Writers
  // skip text that only the kept rules would show, never a decision.
  bool keeps() const { return keeps_; }

  // The name of a rule with this body; the first request defines it.
  std::string rule(const std::string& body);
  // Defines `name` with `body` once; later calls with the same name return it
  // unchanged. For the fixed helper rules (string, number, ...).
  std::string named(const std::string& name, const std::string& body);
  // The whole grammar: "root" with `rootBody`, then every rule in the order
  // of definition.
  std::string text(const std::string& rootBody) const;
  // Every rule but the start rule, as name and body, in the order of definition.
  const std::vector<std::pair<std::string, std::string>>& rules() const { return rules_; }

 private:
  bool keeps_ = true;
  std::map<std::string, std::string> nameOfBody_;
  std::map<std::string, bool> fixedNames_;
  std::vector<std::pair<std::string, std::string>> rules_;
};

}  // namespace platform::lm::llama
