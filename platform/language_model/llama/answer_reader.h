// Reads one stretch of the model's answer (up to its end or its next calls)
// as it is generated, in the format a rendering said it is written in:
// the text each token adds, the stops, and the parse into content and calls.
// The format's markup and reasoning never reach the content; a thinking
// block the model writes although thinking was turned off is dropped; the
// ";" between several JSON calls of Llama 3.x is read as the "," the chat
// layer expects.
// Used by the answer turn and the structured answer (answer_turn.h,
// llama_session.h).
// Thread-safety: an AnswerReader belongs to one generation.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "llama.h"
#include "platform/language_model/llama/chat_format.h"
#include "platform/language_model/llama/chat_message.h"

namespace platform::lm::llama {

// The answer as the format's parser reads it from the text generated so far.
struct ParsedAnswer {
  std::string content;
  std::vector<ChatToolCall> toolCalls;  // ids left empty
};

class AnswerReader {
 public:
  // `vocab` may be null for a reader that only parses.
  AnswerReader(std::shared_ptr<const AnswerFormat> format, const llama_vocab* vocab);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // The text a generated token adds to what the parser reads: the format's
  // own markup tokens are spelt out, other control tokens add nothing, and
  // the first token of a stretch loses the space a SentencePiece vocabulary
  // puts before every text.
  std::string piece(llama_token token);

  // Cuts `text` at the first of the format's stop strings. True when one
  // was found.
  bool cutAtStop(std::string& text) const;

  // The answer read from `text`. While `partial`, markup being written is
  // not content, and text the format cannot read leaves the answer as it was
  // last read. A whole answer (not `partial`) the format cannot read throws
  // GenerationError (decodingFailure).
  ParsedAnswer parse(const std::string& text, bool partial);

  // The format's own markup: texts that never reach the content.
  const std::set<std::string>& markup() const;

 private:
  std::shared_ptr<const AnswerFormat> format_;
  const llama_vocab* vocab_;
  bool stretchStarted_ = false;
  ParsedAnswer last_;
};

}  // namespace platform::lm::llama
