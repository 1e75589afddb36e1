#include "platform/language_model/llama/grammar_matcher.h"

#include <llama.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "llama-grammar.h"
#include "platform/language_model/llama/utf8.h"

namespace platform::lm::llama {
namespace {

void silent(ggml_log_level, const char*, void*) {}

// Where the first rule begins: past blank space and comments, as llama.cpp's
// own reader skips them.
const char* firstRule(const char* position) {
  for (;;) {
    while (*position == ' ' || *position == '\t' || *position == '\r' || *position == '\n') ++position;
    if (*position != '#') return position;
    while (*position && *position != '\n') ++position;
  }
}

// The element of `rules` at the place `element` has in `from`.
const llama_grammar_element* samePlace(const llama_grammar_rules& from, const llama_grammar_rules& rules,
                                       const llama_grammar_element* element) {
  const std::less_equal<const llama_grammar_element*> notAfter;
  const std::less<const llama_grammar_element*> before;
  for (size_t i = 0; i < from.size(); ++i) {
    const llama_grammar_element* begin = from[i].data();
    if (notAfter(begin, element) && before(element, begin + from[i].size())) return rules[i].data() + (element - begin);
  }
  return element;  // not reached: every stack points into its own rules
}

}  // namespace

void GrammarFree::operator()(llama_grammar* grammar) const { llama_grammar_free_impl(grammar); }

GrammarHandle readGrammar(const std::string& grammarText, const llama_vocab* vocab) {
  static const bool silenced = [] {
    llama_log_set(silent, nullptr);
    return true;
  }();
  (void)silenced;
  // The parser's own entry point prints its errors to standard error; its
  // rule reader throws them instead, and the checks after it are repeated here.
  llama_grammar_parser parser(vocab);
  try {
    const char* position = firstRule(grammarText.c_str());
    while (*position) position = parser.parse_rule(position);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (parser.rules.empty()) return nullptr;
  for (const llama_grammar_rule& rule : parser.rules) {
    if (rule.empty()) return nullptr;
    for (const llama_grammar_element& element : rule) {
      if (element.type == LLAMA_GRETYPE_RULE_REF &&
          (element.value >= parser.rules.size() || parser.rules[element.value].empty())) {
        return nullptr;
      }
    }
  }
  auto root = parser.symbol_ids.find("root");
  if (root == parser.symbol_ids.end()) return nullptr;
  std::vector<const llama_grammar_element*> rules = parser.c_rules();
  // Refuses left recursion (through the silenced log).
  return GrammarHandle(llama_grammar_init_impl(vocab, rules.data(), rules.size(), root->second));
}

GrammarHandle copyGrammar(const llama_grammar& grammar) {
  // llama.cpp's own copy looks every stack element up among all elements of
  // all rules; only the rule it lies in is needed.
  GrammarHandle copy(new llama_grammar{
      grammar.vocab,
      grammar.rules,
      grammar.stacks,
      grammar.partial_utf8,
      grammar.lazy,
      grammar.awaiting_trigger,
      grammar.trigger_buffer,
      grammar.trigger_buffer_positions,
      grammar.trigger_tokens,
      grammar.trigger_patterns,
  });
  for (llama_grammar_stack& stack : copy->stacks) {
    for (const llama_grammar_element*& element : stack) element = samePlace(grammar.rules, copy->rules, element);
  }
  return copy;
}

std::optional<GrammarMatcher> GrammarMatcher::parse(const std::string& grammarText) {
  GrammarHandle grammar = readGrammar(grammarText);
  if (!grammar) return std::nullopt;
  return GrammarMatcher(std::shared_ptr<const llama_grammar>(grammar.release(), GrammarFree{}));
}

bool GrammarMatcher::accepts(std::string_view text) const { return stacksWhileReading(text).has_value(); }

std::optional<std::vector<size_t>> GrammarMatcher::stacksWhileReading(std::string_view text) const {
  GrammarHandle run = copyGrammar(*grammar_);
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
