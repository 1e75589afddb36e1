#include "platform/language_model/llama/answer_reader.h"

#include <algorithm>
#include <string_view>

#include "chat.h"
#include "common.h"
#include "llama-vocab.h"
#include "platform/language_model/llama/answer_format.h"
#include "platform/language_model/llama/json_text.h"

namespace platform::lm::llama {
namespace {

// The answer after a thinking block the model wrote although thinking was
// turned off (the template's generation prompt closed it already, so the
// format's parser would read the block as content); std::nullopt while the
// block may still be going on.
std::optional<std::string_view> afterUnaskedThinking(std::string_view text, const common_chat_params& params,
                                                     bool partial) {
  const std::string& start = params.thinking_start_tag;
  if (start.empty()) return text;
  std::string_view opening = params.generation_prompt;
  opening.remove_suffix(opening.size() - std::min(opening.find_last_not_of(" \t\r\n") + 1, opening.size()));
  const bool closedByPrompt = std::any_of(params.thinking_end_tags.begin(), params.thinking_end_tags.end(),
                                          [&](const std::string& tag) { return !tag.empty() && opening.ends_with(tag); });
  if (!closedByPrompt) return text;  // the format's parser reads the reasoning itself
  const size_t lead = std::min(text.find_first_not_of(" \t\r\n"), text.size());
  const std::string_view rest = text.substr(lead);
  if (rest.size() < start.size()) {
    if (partial && std::string_view(start).starts_with(rest)) return std::nullopt;
    return text;
  }
  if (!rest.starts_with(start)) return text;
  size_t end = std::string_view::npos, endSize = 0;
  for (const std::string& tag : params.thinking_end_tags) {
    const size_t found = rest.find(tag, start.size());
    if (!tag.empty() && found < end) {
      end = found;
      endSize = tag.size();
    }
  }
  if (end == std::string_view::npos) return partial ? std::nullopt : std::optional<std::string_view>(std::string_view());
  std::string_view after = rest.substr(end + endSize);
  after.remove_prefix(std::min(after.find_first_not_of(" \t\r\n"), after.size()));
  return after;
}

// `text` with each ";" between two JSON objects at the top level made a ","
// (Llama 3.x models separate several calls so, where the chat layer reads
// a comma); std::nullopt when there is none.
std::optional<std::string> callsSeparatedByCommas(const std::string& text) {
  std::string result = text;
  bool changed = false;
  for (JsonTextWalk walk(text); walk.next();) {
    const size_t at = walk.offset();
    if (walk.character() != ';' || walk.depth() != 0) continue;
    const size_t before = result.find_last_not_of(" \t\r\n", at == 0 ? std::string::npos : at - 1);
    const size_t after = result.find_first_not_of(" \t\r\n", at + 1);
    if (at > 0 && before != std::string::npos && result[before] == '}' && after != std::string::npos &&
        result[after] == '{') {
      result[at] = ',';
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return result;
}

}  // namespace

AnswerReader::AnswerReader(std::shared_ptr<const AnswerFormat> format, const llama_vocab* vocab)
    : format_(std::move(format)), vocab_(vocab) {}

AnswerReader::~AnswerReader() = default;

const std::set<std::string>& AnswerReader::markup() const { return format_->markup; }

std::string AnswerReader::piece(llama_token token) {
  const bool control = (llama_vocab_get_attr(vocab_, token) & LLAMA_TOKEN_ATTR_CONTROL) != 0;
  std::string text = common_token_to_piece(vocab_, token, /*special=*/true);
  if (control && !format_->spelledMarkup.count(text)) return {};
  if (!stretchStarted_ && !control) {
    stretchStarted_ = true;
    if (llama_vocab_type(vocab_) == LLAMA_VOCAB_TYPE_SPM && vocab_->get_add_space_prefix() && text.starts_with(' ')) {
      text.erase(0, 1);
    }
  }
  return text;
}

bool AnswerReader::cutAtStop(std::string& text) const {
  size_t earliest = std::string::npos;
  for (const std::string& stop : format_->params.additional_stops) {
    if (!stop.empty()) earliest = std::min(earliest, text.find(stop));
  }
  if (earliest == std::string::npos) return false;
  text.resize(earliest);
  return true;
}

ParsedAnswer AnswerReader::parse(const std::string& fullText, bool partial) {
  try {
    const std::optional<std::string_view> answerText = afterUnaskedThinking(fullText, format_->params, partial);
    if (!answerText) return last_;
    const std::string text(*answerText);
    common_chat_msg message;
    try {
      message = common_chat_parse(text, partial, format_->parserParams);
    } catch (const std::exception&) {
      const std::optional<std::string> separated = callsSeparatedByCommas(text);
      if (!separated) throw;
      message = common_chat_parse(*separated, partial, format_->parserParams);
    }
    // Whatever the parser leaves in the content, the format's own markup is
    // never shown (removed again until none is left, so that no removal
    // joins the pieces of another).
    std::string content = message.content;
    for (bool removed = true; removed;) {
      removed = false;
      for (const std::string& mark : format_->markup) {
        for (size_t at = content.find(mark); at != std::string::npos; at = content.find(mark, at)) {
          content.erase(at, mark.size());
          removed = true;
        }
      }
    }
    ParsedAnswer answer{std::move(content), {}};
    for (const common_chat_tool_call& call : message.tool_calls) answer.toolCalls.push_back({"", call.name, call.arguments});
    last_ = answer;
    return answer;
  } catch (const std::exception&) {
    // A whole answer the format cannot read is never taken for an empty one.
    if (!partial) {
      throw GenerationError(GenerationError::Case::decodingFailure,
                            "the model's answer cannot be read in its chat format");
    }
    return last_;
  }
}

}  // namespace platform::lm::llama
