// TestModel: writes a small llama-architecture GGUF model whose answers are
// known in advance, for tests, the demonstration and benchmarks (no model
// weights can be downloaded, and none are needed).
//
// The vocabulary is a byte-level SentencePiece one: <unk>, <s>, the ChatML
// markers <|im_start|> and <|im_end|> (the end of a turn), the 256 byte tokens
// <0x00>..<0xFF>, the word "▁" (a space), then any multi-byte pieces added
// with token(). All attention and feed-forward weights are zero and each
// token's embedding is a one-hot vector, so the model's next token depends
// on the current token alone: output.weight is a bigram table, next(t), which
// follow() sets. Every token follows on to <|im_end|> unless told otherwise.
// The chat template in the metadata is ChatML, so the generation prompt ends
// with the byte token of "\n", after which the answer begins:
//
//   test_support::TestModel model;
//   model.answer({"Hello", ",", " wörld", "\xE2", "\x98", "\x95"});  // ends at <|im_end|>
//   model.write(folder / "quor/model.gguf");
//
// spells "Hello, wörld☕" (the last three pieces are byte tokens spelling one
// character). Pieces of one answer must be distinct tokens, as next() is a
// function of the current token; answer(pieces, /*loop=*/true) starts again
// after the last piece instead of ending, for answers that never stop.
// For other behaviour, weights() gives any tensor's values to set by hand
// (for example an attention head) before write().
//
// With the defaults, tokenization is predictable: the markers are one token
// each, "▁" is one token, and every other character is one byte token per
// UTF-8 byte (unless a piece added with token() covers it).
//
// Thread-safety: a value; one owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class TestModel {
 public:
  TestModel();

  // The token that spells `text`: the byte token for one byte, the space
  // token for " ", otherwise a word token (added when new).
  int token(const std::string& text);
  int byteToken(unsigned char byte) const;
  int endOfTurn() const { return kEndOfTurn; }
  int startOfTurn() const { return kStartOfTurn; }
  int vocabularySize() const { return static_cast<int>(pieces_.size()); }

  // After `from` the model says `to`.
  void follow(int from, int to);
  // The answer after the generation prompt: each piece in turn, then the end
  // of the turn (or, with `loop`, the first piece again).
  void answer(const std::vector<std::string>& pieces, bool loop = false);

  // Once `key` has been read anywhere earlier in the conversation, the answer
  // after the generation prompt is `pieces` instead, ending the turn: one
  // attention head finds the key, and one feed-forward unit, on the
  // generation prompt's last token, switches to the other answer. This is how
  // a test sees that a tool's result reached the model. The pieces must be
  // distinct tokens, also from the ordinary answer's.
  void answerOnceSeen(int key, const std::vector<std::string>& pieces);
  // After `from`, should the grammar refuse the likely token, the model says
  // `to` (a second, weaker preference).
  void preferNext(int from, int to) { second_[from] = to; }

  // Metadata. The trained context defaults to 2048 tokens.
  void setContextLength(int64_t tokens) { contextLength_ = tokens; }
  void setChatTemplate(std::optional<std::string> chatTemplate) { chatTemplate_ = std::move(chatTemplate); }
  void setArchitecture(std::string architecture) { architecture_ = std::move(architecture); }
  void setName(std::string name) { name_ = std::move(name); }

  // A model of realistic width for benchmarks: `layers` blocks of the given
  // sizes with random weights (seeded), stored as 16-bit floats. The bigram
  // table is then ignored; the end-of-turn token is never the likely one, so
  // an answer runs until its token limit or the context's end.
  void setRandomWeights(int embedding, int feedForward, int layers, int heads, uint32_t seed);

  // Dimensions as write() will use them.
  int embeddingLength() const;
  int feedForwardLength() const;
  int layerCount() const;
  int headCount() const;
  // The values of tensor `name` (as llama.cpp names them, e.g.
  // "blk.0.attn_q.weight"), row-major in ggml's order, created with their
  // default values on first use. REQUIRES: the vocabulary is complete.
  std::vector<float>& weights(const std::string& name);

  // Writes the GGUF file, creating its folder. Throws std::runtime_error.
  void write(const std::filesystem::path& path);

 private:
  static constexpr int kUnknown = 0;
  static constexpr int kBeginning = 1;
  static constexpr int kStartOfTurn = 2;
  static constexpr int kEndOfTurn = 3;
  static constexpr int kFirstByte = 4;
  static constexpr int kSpace = kFirstByte + 256;

  struct TensorShape {
    int64_t columns;  // ggml's ne[0]
    int64_t rows;     // ggml's ne[1]
  };
  std::map<std::string, TensorShape> tensorShapes() const;
  std::vector<float> defaultValues(const std::string& name, const TensorShape& shape) const;

  std::vector<std::string> pieces_;  // as stored in the vocabulary
  std::vector<int> types_;
  std::map<int, int> next_;
  std::map<int, int> second_;
  struct SeenKey {
    int key;
    int switchToken;
  };
  std::optional<SeenKey> seenKey_;
  void setHandWeights();
  int64_t contextLength_ = 2048;
  std::optional<std::string> chatTemplate_;
  std::string architecture_ = "llama";
  std::string name_ = "quor test model";
  struct Random {
    int embedding, feedForward, layers, heads;
    uint32_t seed;
  };
  std::optional<Random> random_;
  std::map<std::string, std::vector<float>> weights_;
};

// The ChatML chat template, as instruct models carry it in their metadata.
extern const char* const kChatMLTemplate;

}  // namespace test_support
