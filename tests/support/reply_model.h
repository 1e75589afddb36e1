// ReplyModel: writes a small GGUF model that carries a real tokenizer (every
// tokenizer key of one of llama.cpp's vocabulary files) and a real chat
// template, with weights chosen so that greedy decoding, right after the
// template's generation prompt, spells a chosen reply in that tokenizer; and,
// once a key has been read (a tool's result), another reply. For tests of
// chat formats, tool calls and reasoning as real model families write them.
//
//   test_support::ReplyModel model = test_support::familyModel("llama-3.2");
//   model.reply(R"({"name": "get_weather", "parameters": {"city": "Paris"}}<|eot_id|>)");
//   model.replyOnceSeen(" sunny", "It is sunny in Paris.<|eot_id|>");
//   model.write(folder / "quor/model.gguf");
//
// A reply is text, tokenized with special tokens parsed (so it may hold
// <|python_tag|>, [TOOL_CALLS], <think>, <|channel|>, the end of the turn
// ...), or a token list; the model stops where the reply's last token is an
// end-of-generation token. reply() follows the prompt of a first turn,
// replyOnceSeen() the prompt after a tool's result that holds the key: the
// key is text of exactly one token, e.g. " sunny" in a result "It is sunny."
// (how the template writes the result decides its tokens: a test checks that
// the rendered prompt holds tokenize(key)).
//
// Where the reply starts: the writer renders two different conversations of
// each kind through llama.cpp's chat layer (thinking off, one tool defined)
// and takes the tokens their prompts end with in common: the generation
// prompt and the template's markup before it, whatever they are. An explicit
// prompt end can be given instead.
//
// How: each reply step is one feed-forward unit that fires on the last
// window() tokens (4 unless set), which it reads through one attention head
// per earlier offset (RoPE turned to a fixed relative position) and the
// current token; one more head tells whether the key was read. So:
// RESTRICTION: within the prompt end and the replies of one kind, the
// tokens before a step (at most window() of them, not reaching before the
// prompt end) must never also end the tokens before another step that says
// something else; write() throws naming the clash (a longer window or a
// longer prompt end resolves it). At most 251 distinct tokens across the
// prompt ends and replies, and contexts of at most 8192 tokens.
//
// Stand-ins: where no vocabulary file of a family exists, renameToken()
// turns unused slots of a related vocabulary into the family's special
// tokens, and setSpecialToken() moves its beginning or end of text.
//
// Files stay small: the embedding is 64 wide and the two vocabulary-sized
// tensors are stored in 4 bits (their values are exact at that width).
//
// Thread-safety: a value; one owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct llama_model;

namespace test_support {

// The vocabulary file models/ggml-vocab-NAME.gguf of the pinned llama.cpp
// source, and the text of its chat template models/templates/NAME.jinja.
std::filesystem::path vocabularyFile(const std::string& name);
std::string templateText(const std::string& name);

class ReplyModel;
// The model families tests speak, each its vocabulary and template of the
// pinned source: "llama-3.2", "qwen-2.5", "qwen3", "mistral-nemo", "gemma-4",
// "gpt-oss", "phi-3.5". Two have no vocabulary there and are stand-ins: Mistral
// Nemo's and GPT-OSS's are the Llama 3 tokenizer (byte-level BPE as theirs)
// with their control tokens in its reserved slots. Throws
// std::invalid_argument for another name.
ReplyModel familyModel(const std::string& family);
const std::vector<std::string>& familyNames();

class ReplyModel {
 public:
  // Kinds of token as llama.cpp's vocabularies store them.
  enum class TokenKind { normal = 1, control = 3, userDefined = 4 };

  // Throws std::runtime_error when the vocabulary file cannot be read.
  ReplyModel(const std::filesystem::path& vocabularyFile, std::string chatTemplate);
  ~ReplyModel();
  ReplyModel(ReplyModel&&) noexcept;
  ReplyModel& operator=(ReplyModel&&) noexcept;

  // Stand-in vocabularies. REQUIRES: before the first tokenize(), reply()
  // with text or write().
  void renameToken(int id, const std::string& text, TokenKind kind = TokenKind::control);
  // `which` is "bos", "eos" or "eot".
  void setSpecialToken(const std::string& which, int id);

  // The model's tokens for `text`, special tokens parsed.
  std::vector<int> tokenize(const std::string& text);
  int tokenCount() const { return static_cast<int>(tokens_.size()); }

  // The reply after a first turn's prompt, or after one ending with
  // `promptEnd` (text, special tokens parsed).
  void reply(const std::string& text);
  void reply(const std::vector<int>& tokens);
  void reply(const std::string& text, const std::string& promptEnd);
  // The reply once `key` was read earlier in the conversation, after the
  // prompt that follows a tool's result, or after one ending with `promptEnd`.
  void replyOnceSeen(const std::string& key, const std::string& text);
  void replyOnceSeen(const std::string& key, const std::vector<int>& tokens);
  void replyOnceSeen(const std::string& key, const std::string& text, const std::string& promptEnd);

  // The tokens each step reads; more means fewer clashes and a wider model.
  void setWindow(int tokens);
  int window() const { return window_; }
  // The trained context; 4096 unless set. REQUIRES: at most 8192.
  void setContextLength(int64_t tokens);

  // The tokens a first turn's prompt, and the prompt after a tool's result,
  // end with, as found through the chat layer.
  std::vector<int> firstTurnPromptEnd();
  std::vector<int> afterToolPromptEnd();

  // Writes the GGUF file, creating its folder. Throws std::invalid_argument
  // for replies the model cannot spell (see RESTRICTION), std::runtime_error
  // when the file cannot be written.
  void write(const std::filesystem::path& path);

 private:
  struct Reply {
    std::vector<int> promptEnd;
    std::vector<int> tokens;
    bool onceSeen;
  };
  enum class PromptKind { firstTurn, afterTool };

  const llama_model* vocabulary();
  std::vector<int> promptEnd(PromptKind kind);
  int keyToken(const std::string& key);

  std::filesystem::path vocabularyFile_;
  std::string chatTemplate_;
  std::vector<std::string> tokens_;
  std::vector<float> scores_;
  std::vector<int32_t> types_;
  std::vector<std::pair<std::string, int>> specialTokens_;
  struct LoadedVocabulary;
  std::unique_ptr<LoadedVocabulary> loaded_;
  std::vector<Reply> replies_;
  std::optional<int> key_;
  int window_ = 4;
  int64_t contextLength_ = 4096;
};

}  // namespace test_support
