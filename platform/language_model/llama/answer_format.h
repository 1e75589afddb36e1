// How the answer to one rendering is written, as the chat layer says: the
// parser of its format, the call grammar's triggers, its stops and thinking
// tags, and the markup that never reaches the content. Made by
// ChatFormat::render; read by AnswerReader and the call grammar. It holds the
// chat layer's own types, so only the adapter's files include it.
// Thread-safety: immutable once made; shared by a rendering and its readers.
#pragma once

#include <set>
#include <string>

#include "chat.h"

namespace platform::lm::llama {

class AnswerFormat {
 public:
  common_chat_params params;
  common_chat_parser_params parserParams;
  std::set<std::string> spelledMarkup;  // control tokens' texts the parser reads
  std::set<std::string> markup;         // the above and the texts that open a call
};

}  // namespace platform::lm::llama
