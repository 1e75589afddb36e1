#include "platform/language_model/llama/grammar_matcher.h"

#include <llama.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "llama-grammar.h"
#include "platform/language_model/llama/utf8.h"

namespace platform::lm::llama {
namespace {

void silent(ggml_log_level, const char*, void*) {}

}  // namespace

void GrammarMatcher::Free::operator()(llama_grammar* grammar) const { llama_grammar_free_impl(grammar); }

std::optional<GrammarMatcher> GrammarMatcher::parse(const std::string& grammarText) {
  static const bool silenced = [] {
    llama_log_set(silent, nullptr);
    return true;
  }();
  (void)silenced;
  // The parser's own entry point prints its errors to standard error; its
  // rule reader throws them instead, and the checks after it are repeated here.
  llama_grammar_parser parser;
  try {
    const char* position = grammarText.c_str();
    while (*position == ' ' || *position == '\n') ++position;
    while (*position) position = parser.parse_rule(position);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (const llama_grammar_rule& rule : parser.rules) {
    if (rule.empty()) return std::nullopt;
    for (const llama_grammar_element& element : rule) {
      if (element.type == LLAMA_GRETYPE_RULE_REF &&
          (element.value >= parser.rules.size() || parser.rules[element.value].empty())) {
        return std::nullopt;
      }
    }
  }
  auto root = parser.symbol_ids.find("root");
  if (root == parser.symbol_ids.end()) return std::nullopt;
  std::vector<const llama_grammar_element*> rules = parser.c_rules();
  // Refuses left recursion (through the silenced log).
  llama_grammar* grammar = llama_grammar_init_impl(nullptr, rules.data(), rules.size(), root->second);
  if (grammar == nullptr) return std::nullopt;
  return GrammarMatcher(std::shared_ptr<llama_grammar>(grammar, Free{}));
}

bool GrammarMatcher::accepts(std::string_view text) const { return stacksWhileReading(text).has_value(); }

std::optional<std::vector<size_t>> GrammarMatcher::stacksWhileReading(std::string_view text) const {
  std::unique_ptr<llama_grammar, Free> run(llama_grammar_clone_impl(*grammar_));
  std::vector<size_t> counts;
  for (uint32_t point : codePointsOf(text)) {
    counts.push_back(run->stacks.size());
    llama_grammar_accept(run.get(), point);
    if (run->stacks.empty()) return std::nullopt;
  }
  for (const llama_grammar_stack& stack : run->stacks) {
    if (stack.empty()) return counts;
  }
  return std::nullopt;
}

}  // namespace platform::lm::llama
