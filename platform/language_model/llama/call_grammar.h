// The grammar of an answer that may call tools: the chat layer's call grammar
// for the format (its markup, lazy until one of its triggers appears), with
// the arguments of each call the format writes as one JSON value held by our
// grammar writer's grammar for the tool's parameters instead of its own.
// One TurnCallGrammars serves a whole turn: each tool's argument grammar is
// written once, when an answer first needs it (for a lazy grammar, when the
// answer starts a call: the way to the first token builds none), and the
// call grammar of each answer format is kept for the later stretches of the
// turn (each stretch between calls is rendered again, mostly in the same
// format), read by llama.cpp once and followed afresh by each stretch.
// Renderings alone (token counts, the cache's cut) build nothing.
// Thread-safety: a TurnCallGrammars belongs to its turn's thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "llama.h"
#include "platform/language_model/language_model.h"
#include "platform/language_model/llama/answer_format.h"
#include "platform/language_model/llama/grammar_sampler.h"

namespace platform::lm::llama {

// The grammar that holds a call to the format's markup and its arguments to
// our grammar, lazy until one of the triggers appears.
struct ToolCallGrammar {
  std::string grammar;
  bool lazy = true;
  std::vector<std::string> triggerPatterns;
  std::vector<llama_token> triggerTokens;
};

struct CallGrammar {
  std::optional<ToolCallGrammar> grammar;  // none when the format has no call grammar
  // The tools whose arguments no grammar of ours holds: their parsed
  // arguments must be checked (argument_check.h).
  std::vector<std::string> uncheckedTools;
};

class TurnCallGrammars {
 public:
  explicit TurnCallGrammars(Tools tools);
  ~TurnCallGrammars();
  TurnCallGrammars(const TurnCallGrammars&) = delete;
  TurnCallGrammars& operator=(const TurnCallGrammars&) = delete;

  // The call grammar of answers written in `format`: none without tools or
  // where the format has no call grammar (then every tool is unchecked).
  // Throws GenerationSchemaError when a tool's parameters cannot be held by
  // a grammar. The result lives as long as this object.
  const CallGrammar& of(const AnswerFormat& format);

  // What holds an answer in `format` to its call grammar; null when nothing
  // does. A lazy grammar is built only when its trigger appears in the
  // answer (makeDeferredGrammarSampler). REQUIRES: this object outlives it.
  Sampler constraint(std::shared_ptr<const AnswerFormat> format, const llama_vocab* vocab,
                     std::shared_ptr<GrammarState> state);

  // How many times the tools' argument grammars were written: 0 or 1.
  int argumentGrammarWritings() const { return writings_; }
  // How many call grammars llama.cpp read: one per format (and vocabulary)
  // whose grammar an answer needed, however many stretches follow it.
  int callGrammarReadings() const { return readings_; }

  struct ArgumentRules;

 private:
  // The call grammar of `format` as llama.cpp reads it, read when first needed.
  ParsedGrammar parsed(const AnswerFormat& format, const llama_vocab* vocab);

  Tools tools_;
  std::unique_ptr<ArgumentRules> arguments_;  // written when first needed
  int writings_ = 0;
  std::map<std::string, CallGrammar> byFormat_;
  std::map<std::pair<std::string, const llama_vocab*>, ParsedGrammar> parsedByFormat_;
  int readings_ = 0;
};

}  // namespace platform::lm::llama
