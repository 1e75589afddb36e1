#include "platform/language_model/llama/gbnf_rules.h"

#include <algorithm>
#include <cstdio>

#include "platform/language_model/llama/utf8.h"

namespace platform::lm::llama {
namespace {

std::string hexEscape(char32_t point) {
  char buffer[16];
  if (point < 0x80) {
    std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(point));
  } else if (point <= 0xFFFF) {
    std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(point));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\U%08X", static_cast<unsigned>(point));
  }
  return buffer;
}

// One alternative: its GBNF elements in order.
using Sequence = std::vector<std::string>;

std::string digitLiteral(char digit) { return std::string("\"") + digit + "\""; }

std::string digitClass(char from, char to) {
  if (from == to) return digitLiteral(from);
  return std::string("[") + from + "-" + to + "]";
}

Sequence with(Sequence sequence, std::string element) {
  sequence.push_back(std::move(element));
  return sequence;
}

void appendAnyDigits(Sequence& sequence, size_t count) {
  for (size_t i = 0; i < count; ++i) sequence.push_back("[0-9]");
}

bool allOf(std::string_view digits, char digit) { return digits.find_first_not_of(digit) == std::string_view::npos; }

// Alternatives for the digit strings of one length between `low` and `high`
// (equal lengths, low <= high), each after `prefix`. At most two branches
// recurse, each with one bound fixed at its extreme, so the output stays
// quadratic in the number of digits.
void sameLength(std::string_view low, std::string_view high, const Sequence& prefix, std::vector<Sequence>& alternatives) {
  if (low.empty()) {
    alternatives.push_back(prefix);
    return;
  }
  if (low[0] == high[0]) {
    sameLength(low.substr(1), high.substr(1), with(prefix, digitLiteral(low[0])), alternatives);
    return;
  }
  const size_t rest = low.size() - 1;
  const bool lowFromZero = allOf(low.substr(1), '0');
  const bool highToNine = allOf(high.substr(1), '9');
  const std::string nines(rest, '9');
  const std::string zeros(rest, '0');
  if (!lowFromZero) sameLength(low.substr(1), nines, with(prefix, digitLiteral(low[0])), alternatives);
  const char from = lowFromZero ? low[0] : static_cast<char>(low[0] + 1);
  const char to = highToNine ? high[0] : static_cast<char>(high[0] - 1);
  if (from <= to) {
    Sequence middle = with(prefix, digitClass(from, to));
    appendAnyDigits(middle, rest);
    alternatives.push_back(std::move(middle));
  }
  if (!highToNine) sameLength(zeros, high.substr(1), with(prefix, digitLiteral(high[0])), alternatives);
}

// The alternatives with every run of them that begins with the same element
// written once: "9" ("9" [0-8] | [0-8] [0-9]) for "9" "9" [0-8] | "9" [0-8]
// [0-9]. llama.cpp's matcher keeps a stack for each alternative it is still
// inside, so a shared beginning costs one stack instead of one per
// alternative. Each alternative is read from element `depth` on, in place:
// a level hands the next only pointers, never copies of the tails.
// REQUIRES: every alternative has an element at `depth`.
std::vector<std::string> factored(const std::vector<const Sequence*>& alternatives, size_t depth) {
  std::vector<std::pair<const std::string*, std::vector<const Sequence*>>> byFirst;
  for (const Sequence* alternative : alternatives) {
    const std::string& first = (*alternative)[depth];
    auto group = std::find_if(byFirst.begin(), byFirst.end(), [&](const auto& g) { return *g.first == first; });
    if (group == byFirst.end()) group = byFirst.insert(byFirst.end(), {&first, {}});
    group->second.push_back(alternative);
  }
  std::vector<std::string> written;
  written.reserve(byFirst.size());
  for (auto& [first, members] : byFirst) {
    bool mayEnd = false;
    std::erase_if(members, [&](const Sequence* member) {
      const bool ends = member->size() == depth + 1;
      mayEnd = mayEnd || ends;
      return ends;
    });
    std::string alternative = *first;
    if (!members.empty()) {
      const std::vector<std::string> inner = factored(members, depth + 1);
      if (inner.size() == 1 && !mayEnd) {
        alternative += ' ';
        alternative += inner[0];
      } else {
        alternative += " (";
        for (size_t i = 0; i < inner.size(); ++i) {
          if (i > 0) alternative += " | ";
          alternative += inner[i];
        }
        alternative += mayEnd ? ")?" : ")";
      }
    }
    written.push_back(std::move(alternative));
  }
  return written;
}

std::vector<std::string> factored(const std::vector<Sequence>& alternatives) {
  std::vector<const Sequence*> all;
  all.reserve(alternatives.size());
  for (const Sequence& alternative : alternatives) all.push_back(&alternative);
  return factored(all, 0);
}

// The alternatives as one parenthesised choice, shared beginnings written once.
std::string factoredChoice(const std::vector<Sequence>& alternatives) {
  const std::vector<std::string> written = factored(alternatives);
  std::string expression = "(";
  for (size_t i = 0; i < written.size(); ++i) {
    if (i > 0) expression += " | ";
    expression += written[i];
  }
  expression += ")";
  return expression;
}

uint64_t powerOfTen(size_t exponent) {
  uint64_t value = 1;
  for (size_t i = 0; i < exponent; ++i) value *= 10;
  return value;
}

}  // namespace

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) joined.append(part);
  return joined;
}

std::string gbnfLiteral(std::string_view text) {
  std::string literal = "\"";
  for (size_t at = 0; at < text.size();) {
    const char32_t point = decodeUtf8At(text, at);
    if (point == '"' || point == '\\') {
      literal += '\\';
      literal += static_cast<char>(point);
    } else if (point >= 0x20 && point < 0x7F) {
      literal += static_cast<char>(point);
    } else {
      literal += hexEscape(point);
    }
  }
  literal += '"';
  return literal;
}

namespace {

std::string writeDecimalRange(uint64_t low, uint64_t high) {
  const std::string lowDigits = std::to_string(low);
  const std::string highDigits = std::to_string(high);
  std::vector<Sequence> alternatives;
  for (size_t length = lowDigits.size(); length <= highDigits.size(); ++length) {
    const bool first = length == lowDigits.size();
    const bool last = length == highDigits.size();
    // A run of whole lengths (every number of 2..k digits) is one repetition
    // instead of one alternative per length, so the sampler keeps one stack.
    if (!first && !last) {
      size_t through = length;
      while (through + 1 < highDigits.size()) ++through;
      Sequence run{"[1-9]"};
      if (through == length) {
        appendAnyDigits(run, length - 1);
      } else {
        run.push_back(concat({"[0-9]{", std::to_string(length - 1), ",", std::to_string(through - 1), "}"}));
      }
      alternatives.push_back(std::move(run));
      length = through;
      continue;
    }
    const std::string from = first ? lowDigits : std::to_string(powerOfTen(length - 1));
    const std::string to = last ? highDigits : std::string(length, '9');
    sameLength(from, to, {}, alternatives);
  }
  return factoredChoice(alternatives);
}

}  // namespace

std::string gbnfDecimalRange(uint64_t low, uint64_t high) {
  // Every unbounded number of every schema asks for the same few ranges (up
  // to the largest magnitude written out), and writing a long range is the
  // dearest step of a schema's grammar: each thread keeps the ranges it
  // wrote, a bounded few.
  constexpr size_t keptRanges = 256;
  thread_local std::map<std::pair<uint64_t, uint64_t>, std::string> written;
  if (auto known = written.find({low, high}); known != written.end()) return known->second;
  if (written.size() >= keptRanges) written.clear();
  return written.emplace(std::pair{low, high}, writeDecimalRange(low, high)).first->second;
}

std::string gbnfLiteralsFactored(const std::vector<std::string>& texts) {
  std::vector<Sequence> alternatives;
  for (const std::string& text : texts) {
    Sequence characters;
    for (size_t at = 0; at < text.size();) {
      const size_t from = at;
      decodeUtf8At(text, at);
      characters.push_back(gbnfLiteral(std::string_view(text).substr(from, at - from)));
    }
    alternatives.push_back(std::move(characters));
  }
  return factoredChoice(alternatives);
}

GbnfRules GbnfRules::keepingNothing() {
  GbnfRules rules;
  rules.keeps_ = false;
  return rules;
}

std::string GbnfRules::rule(const std::string& body) {
  if (!keeps_) return "r";
  if (auto known = nameOfBody_.find(body); known != nameOfBody_.end()) return known->second;
  std::string name = concat({"r", std::to_string(rules_.size())});
  nameOfBody_.emplace(body, name);
  rules_.emplace_back(name, body);
  return name;
}

std::string GbnfRules::named(const std::string& name, const std::string& body) {
  if (!keeps_) return name;
  if (fixedNames_.emplace(name, true).second) rules_.emplace_back(name, body);
  return name;
}

std::string GbnfRules::text(const std::string& rootBody) const {
  std::string grammar = concat({"root ::= ", rootBody, "\n"});
  for (const auto& [name, body] : rules_) grammar += concat({name, " ::= ", body, "\n"});
  return grammar;
}

}  // namespace platform::lm::llama
