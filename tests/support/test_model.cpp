/*
 * Builds a small llama model in memory and writes it as a GGUF file. Calls that add tokens or
 * successors only fill the vocabulary and the successor maps; tensors come into being lazily, when
 * weights() first asks for one and caches the defaults derived from those maps. The vocabulary,
 * the successors and the choice of random weights must therefore be settled before the first
 * weights() call. write() then lays the hand-set entries over the cached tensors, unless the
 * weights are random, creates the remaining tensors and stores metadata, tokenizer and data
 * together.
 */
#include "tests/support/test_model.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>

#include "ggml.h"
#include "gguf.h"

namespace test_support {

// The doubled backslashes leave \n for the template engine to turn into a newline. The generation
// prompt must end with that newline, because answer() hangs the first piece on its byte token.
const char* const kChatMLTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + "
    "'\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

namespace {

// llama.cpp's token types.
constexpr int kNormal = 1;
constexpr int kUnknownType = 2;
constexpr int kControl = 3;
constexpr int kByte = 6;

// How strongly the bigram table prefers next(t): its logit is this times
// sqrt(embedding length), so no sampler ever picks another token.
constexpr float kPreference = 10.0f;
// Width of one attention head in the hand-set model. setHandWeights() relies on it: its dimension
// 62 belongs to the last rotary pair only while a head has 64 dimensions.
constexpr int kHeadSize = 64;

const std::string kSpacePiece = "\xE2\x96\x81";  // SentencePiece's "▁"

// Stores pieces the way a SentencePiece vocabulary spells them: " in Paris." becomes "▁in▁Paris.".
// Going byte by byte is sound for UTF-8, since no multi-byte character contains the byte 0x20.
std::string escapeSpaces(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == ' ') {
      escaped += kSpacePiece;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Spells a byte as the tokenizer's byte pieces are written, with two upper-case hex digits: 10
// gives "<0x0A>". That is six characters and the terminator, so eight bytes suffice.
std::string bytePiece(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "<0x%02X>", byte);
  return text;
}

struct GgufFree {
  void operator()(gguf_context* context) const { gguf_free(context); }
};
struct GgmlFree {
  void operator()(ggml_context* context) const { ggml_free(context); }
};

}  // namespace

// The order here must agree with the id constants in the header: 0 to 3 are the special tokens, 4
// to 259 the bytes and 260 the space. The byte token of "\n" is thus 4 + 10 = 14, and the first
// added word gets 261.
TestModel::TestModel() {
  pieces_ = {"<unk>", "<s>", "<|im_start|>", "<|im_end|>"};
  types_ = {kUnknownType, kControl, kControl, kControl};
  for (int byte = 0; byte < 256; ++byte) {
    pieces_.push_back(bytePiece(static_cast<unsigned char>(byte)));
    types_.push_back(kByte);
  }
  pieces_.push_back(kSpacePiece);
  types_.push_back(kNormal);
  chatTemplate_ = kChatMLTemplate;
}

int TestModel::byteToken(unsigned char byte) const { return kFirstByte + byte; }

int TestModel::token(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("a token spells at least one byte");
  if (text.size() == 1) return text == " " ? kSpace : byteToken(static_cast<unsigned char>(text[0]));
  const std::string piece = escapeSpaces(text);
  // The search begins at the space token, so the special and byte pieces never match by their
  // spelling.
  for (size_t i = kSpace; i < pieces_.size(); ++i) {
    if (pieces_[i] == piece) return static_cast<int>(i);
  }
  // Tensor sizes follow from the vocabulary size, so a new piece would no longer fit tensors
  // already created. Looking up a known piece still works at this point.
  if (!weights_.empty()) throw std::logic_error("the vocabulary is fixed once weights() was called");
  pieces_.push_back(piece);
  types_.push_back(kNormal);
  return static_cast<int>(pieces_.size() - 1);
}

// A token has one successor, so a later call for the same token replaces the earlier one. The map
// is read when output.weight gets its defaults, so successors must be set before that.
void TestModel::follow(int from, int to) { next_[from] = to; }

// Turns the pieces into a chain of successors that starts at the newline's byte token. For
// {"Hello", ","} in a fresh model that is 14 to 261, 261 to 48 (4 + 44, the comma) and 48 to 3,
// the end of the turn.
void TestModel::answer(const std::vector<std::string>& pieces, bool loop) {
  std::vector<int> tokens;
  for (const std::string& piece : pieces) {
    const int id = token(piece);
    for (int earlier : tokens) {
      // A repeated token would need two successors, and the second would overwrite the first and
      // bend the chain.
      if (earlier == id) throw std::invalid_argument("the pieces of an answer must be distinct: " + piece);
    }
    tokens.push_back(id);
  }
  // An empty answer ends the turn at once; setting it explicitly also replaces the start of an
  // earlier answer.
  if (tokens.empty()) {
    follow(byteToken('\n'), kEndOfTurn);
    return;
  }
  follow(byteToken('\n'), tokens.front());
  for (size_t i = 0; i + 1 < tokens.size(); ++i) follow(tokens[i], tokens[i + 1]);
  follow(tokens.back(), loop ? tokens.front() : kEndOfTurn);
}

void TestModel::answerOnceSeen(int key, const std::vector<std::string>& pieces) {
  // A word no text ever spells: its one-hot dimension carries the switch,
  // and the bigram table continues from it into the other answer.
  const int switchToken = token("<after-key>");
  // The chain hangs on the switch token instead of the newline, so the ordinary answer keeps its
  // own start. Both chains share one successor map, which is why their pieces must differ.
  int previous = switchToken;
  for (const std::string& piece : pieces) {
    const int id = token(piece);
    follow(previous, id);
    previous = id;
  }
  follow(previous, kEndOfTurn);
  seenKey_ = SeenKey{key, switchToken};
}

// The weights behind preferNext() and answerOnceSeen(), set once the
// vocabulary is complete. Embeddings are one-hot, so after the RMS norm the
// current token t stands as sqrt(d) in dimension t.
void TestModel::setHandWeights() {
  const int64_t d = embeddingLength();
  const float scale = std::sqrt(static_cast<float>(d));
  // Row `to`, column `from` is the logit that `from` gives to `to`. With d = 320 the norm yields
  // about 17.9, so the first choice scores about 179 and this one about 89: it wins only when the
  // first is ruled out.
  if (!second_.empty()) {
    std::vector<float>& output = weights("output.weight");
    for (const auto& [from, to] : second_) output[static_cast<size_t>(to * d + from)] = kPreference / 2;
  }
  // Without a key the attention and feed-forward tensors keep their zeros, and the residual
  // carries the current token alone.
  if (!seenKey_) return;
  // Head 0: every position asks along dimension 62 (the last rotary pair of
  // the head turns by at most a few degrees over the whole context), only
  // the key answers, so attention lands on the key once it was read; its
  // value, 1 in dimension 0 of the head, goes to the residual dimension of
  // <unk>, a token no text holds, whose column of the output is cleared.
  constexpr int64_t askDimension = 62;
  constexpr int64_t seen = kUnknown;
  std::vector<float>& query = weights("blk.0.attn_q.weight");
  for (int64_t token = 0; token < vocabularySize(); ++token) query[static_cast<size_t>(askDimension * d + token)] = 1;
  // With d = 320 the key scores 320 / sqrt(64) = 40 before the softmax, ignoring the small
  // rotation, and other tokens score 0. Before the key is read all scores are equal, but the
  // values are 0, so nothing is added.
  weights("blk.0.attn_k.weight")[static_cast<size_t>(askDimension * d + seenKey_->key)] = 1;
  weights("blk.0.attn_v.weight")[static_cast<size_t>(0 * d + seenKey_->key)] = 1 / scale;
  weights("blk.0.attn_output.weight")[static_cast<size_t>(seen * d + 0)] = 1;
  std::vector<float>& output = weights("output.weight");
  // By default <unk> too is followed by the end of the turn. Left in place, that entry would push
  // every token after the key towards ending the answer.
  for (int64_t token = 0; token < vocabularySize(); ++token) output[static_cast<size_t>(token * d + seen)] = 0;
  // Feed-forward unit 0: its gate opens on "seen", its input is the
  // generation prompt's last token ("\n"), so it fires only there and only
  // after the key; it writes the switch token's dimension, four times the
  // current token's, and the bigram table does the rest.
  const int64_t feedForward = feedForwardLength();
  const float both = scale / std::sqrt(2.0f);  // each of two equal dimensions after the norm
  // The unit's output is SiLU(gate) times input, both equal to `both`. For d = 320 that is about
  // 12.65 * 12.65 = 160, so the weight below becomes 4 / 160 = 0.025 and the unit writes exactly
  // 4.
  const float fired = both / (1 + std::exp(-both)) * both;
  weights("blk.0.ffn_gate.weight")[static_cast<size_t>(0 * d + seen)] = 1;
  weights("blk.0.ffn_up.weight")[static_cast<size_t>(0 * d + byteToken('\n'))] = 1;
  // This tensor's rows are feedForward wide, not d, hence the different stride.
  weights("blk.0.ffn_down.weight")[static_cast<size_t>(seenKey_->switchToken * feedForward + 0)] = 4 / fired;
}

// Records the sizes only; the numbers are drawn when each tensor is first created. Call it before
// weights(), since the sizes decide every tensor's shape.
void TestModel::setRandomWeights(int embedding, int feedForward, int layers, int heads, uint32_t seed) {
  random_ = Random{embedding, feedForward, layers, heads, seed};
}

// One-hot embeddings need a dimension per token, rounded up to whole heads: 261 tokens give (261 +
// 63) / 64 = 5 heads, so 320 dimensions.
int TestModel::embeddingLength() const {
  if (random_) return random_->embedding;
  const int vocabulary = vocabularySize();
  return (vocabulary + kHeadSize - 1) / kHeadSize * kHeadSize;
}
int TestModel::feedForwardLength() const { return random_ ? random_->feedForward : 64; }
int TestModel::layerCount() const { return random_ ? random_->layers : 1; }
int TestModel::headCount() const { return random_ ? random_->heads : embeddingLength() / kHeadSize; }

// Columns are a tensor's input size and rows its output size, so entry (row, column) lies at row *
// columns + column. Shapes are recomputed on each call and follow the vocabulary until it is
// fixed.
std::map<std::string, TestModel::TensorShape> TestModel::tensorShapes() const {
  const int64_t embedding = embeddingLength(), feedForward = feedForwardLength(), vocabulary = vocabularySize();
  std::map<std::string, TensorShape> shapes = {
      {"token_embd.weight", {embedding, vocabulary}},
      {"output_norm.weight", {embedding, 1}},
      {"output.weight", {embedding, vocabulary}},
  };
  for (int layer = 0; layer < layerCount(); ++layer) {
    const std::string block = "blk." + std::to_string(layer) + ".";
    shapes[block + "attn_norm.weight"] = {embedding, 1};
    shapes[block + "attn_q.weight"] = {embedding, embedding};
    shapes[block + "attn_k.weight"] = {embedding, embedding};
    shapes[block + "attn_v.weight"] = {embedding, embedding};
    shapes[block + "attn_output.weight"] = {embedding, embedding};
    shapes[block + "ffn_norm.weight"] = {embedding, 1};
    shapes[block + "ffn_gate.weight"] = {embedding, feedForward};
    shapes[block + "ffn_up.weight"] = {embedding, feedForward};
    shapes[block + "ffn_down.weight"] = {feedForward, embedding};
  }
  return shapes;
}

std::vector<float> TestModel::defaultValues(const std::string& name, const TensorShape& shape) const {
  std::vector<float> values(static_cast<size_t>(shape.columns * shape.rows), 0.0f);
  // Norm weights multiply the normalized vector, so they must be 1: zeros would wipe out the
  // signal.
  const bool isNorm = name.find("norm") != std::string::npos;
  if (isNorm) {
    std::fill(values.begin(), values.end(), 1.0f);
    return values;
  }
  if (random_) {
    // Each tensor has a generator seeded from its name, so its values don't depend on the order in
    // which tensors are created. std::hash may differ between standard libraries, and the values
    // with it.
    std::mt19937 generator(random_->seed + static_cast<uint32_t>(std::hash<std::string>{}(name)));
    std::normal_distribution<float> normal(0.0f, 0.02f);
    for (float& value : values) value = normal(generator);
    if (name == "output.weight") {
      // Large logits for the word tokens only, so that every generated token
      // is a whole word and no answer ever ends by itself.
      for (int64_t token = 0; token < shape.rows; ++token) {
        const bool word = types_[static_cast<size_t>(token)] == kNormal && token != kSpace;
        for (int64_t column = 0; column < shape.columns; ++column) {
          float& value = values[static_cast<size_t>(token * shape.columns + column)];
          // A zeroed row gives a logit of exactly 0, which a word beats as soon as its own is
          // positive. This needs words added with token() beforehand.
          value = word ? value * 2.5f : 0.0f;
        }
      }
    }
    return values;
  }
  if (name == "token_embd.weight") {
    // The identity matrix; it fits because the embedding is at least as long as the vocabulary.
    for (int64_t token = 0; token < shape.rows; ++token) values[static_cast<size_t>(token * shape.columns + token)] = 1;
  } else if (name == "output.weight") {
    for (int64_t token = 0; token < shape.rows; ++token) {
      const auto found = next_.find(static_cast<int>(token));
      const int64_t next = found == next_.end() ? kEndOfTurn : found->second;
      // The successor picks the row and the current token the column, so many tokens can share a
      // row, as those without a successor share the end of turn's.
      values[static_cast<size_t>(next * shape.columns + token)] = kPreference;
    }
  }
  return values;
}

// Returns the cached tensor itself, so edits reach the file. References stay valid while further
// tensors are created, as std::map doesn't move its elements; setHandWeights() depends on this.
std::vector<float>& TestModel::weights(const std::string& name) {
  const auto shapes = tensorShapes();
  const auto shape = shapes.find(name);
  if (shape == shapes.end()) throw std::invalid_argument("no tensor named " + name);
  auto found = weights_.find(name);
  if (found == weights_.end()) found = weights_.emplace(name, defaultValues(name, shape->second)).first;
  return found->second;
}

void TestModel::write(const std::filesystem::path& path) {
  // Runs before the tensors are copied out. It overwrites just its own entries, leaving a caller's
  // other edits; with random weights, second choices and the key have no effect.
  if (!random_) setHandWeights();
  const auto shapes = tensorShapes();
  const ggml_type type = random_ ? GGML_TYPE_F16 : GGML_TYPE_F32;
  size_t bytes = 0;
  for (const auto& [name, shape] : shapes) {
    bytes += ggml_row_size(type, shape.columns) * static_cast<size_t>(shape.rows) + ggml_tensor_overhead() + 64;
  }
  // The pool holds the tensor data itself (no_alloc is false). The extra megabyte is slack, also
  // for norm vectors, which are counted at the 16-bit size but stored as 32-bit. The pool must
  // outlive the file writing, which reads the data from it.
  const std::unique_ptr<ggml_context, GgmlFree> tensors(ggml_init({bytes + 1024 * 1024, nullptr, false}));
  const std::unique_ptr<gguf_context, GgufFree> gguf(gguf_init_empty());
  if (!tensors || !gguf) throw std::runtime_error("cannot allocate the model");

  const std::string arch = architecture_;
  gguf_set_val_str(gguf.get(), "general.architecture", arch.c_str());
  gguf_set_val_str(gguf.get(), "general.name", name_.c_str());
  gguf_set_val_u32(gguf.get(), (arch + ".context_length").c_str(), static_cast<uint32_t>(contextLength_));
  gguf_set_val_u32(gguf.get(), (arch + ".embedding_length").c_str(), static_cast<uint32_t>(embeddingLength()));
  gguf_set_val_u32(gguf.get(), (arch + ".block_count").c_str(), static_cast<uint32_t>(layerCount()));
  gguf_set_val_u32(gguf.get(), (arch + ".feed_forward_length").c_str(), static_cast<uint32_t>(feedForwardLength()));
  gguf_set_val_u32(gguf.get(), (arch + ".attention.head_count").c_str(), static_cast<uint32_t>(headCount()));
  gguf_set_val_u32(gguf.get(), (arch + ".attention.head_count_kv").c_str(), static_cast<uint32_t>(headCount()));
  gguf_set_val_f32(gguf.get(), (arch + ".attention.layer_norm_rms_epsilon").c_str(), 1e-5f);
  gguf_set_val_u32(gguf.get(), (arch + ".rope.dimension_count").c_str(),
                   static_cast<uint32_t>(embeddingLength() / headCount()));
  gguf_set_val_u32(gguf.get(), "general.file_type", random_ ? 1 : 0);

  gguf_set_val_str(gguf.get(), "tokenizer.ggml.model", "llama");
  std::vector<const char*> pieces;
  // Borrowed pointers into pieces_, which stays unchanged here. Even byte 0 is stored as the text
  // "<0x00>", so no piece is cut short at a terminator.
  for (const std::string& piece : pieces_) pieces.push_back(piece.c_str());
  gguf_set_arr_str(gguf.get(), "tokenizer.ggml.tokens", pieces.data(), pieces.size());
  std::vector<float> scores(pieces_.size(), 0.0f);
  gguf_set_arr_data(gguf.get(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
  std::vector<int32_t> types(types_.begin(), types_.end());
  gguf_set_arr_data(gguf.get(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  gguf_set_val_u32(gguf.get(), "tokenizer.ggml.unknown_token_id", kUnknown);
  gguf_set_val_u32(gguf.get(), "tokenizer.ggml.bos_token_id", kBeginning);
  gguf_set_val_u32(gguf.get(), "tokenizer.ggml.eos_token_id", kEndOfTurn);
  // Nothing may be added around the prompt: a token appended after the final newline would become
  // the current one, and its successor would be spoken instead of the answer.
  gguf_set_val_bool(gguf.get(), "tokenizer.ggml.add_bos_token", false);
  gguf_set_val_bool(gguf.get(), "tokenizer.ggml.add_eos_token", false);
  gguf_set_val_bool(gguf.get(), "tokenizer.ggml.add_space_prefix", false);
  if (chatTemplate_) gguf_set_val_str(gguf.get(), "tokenizer.chat_template", chatTemplate_->c_str());

  for (const auto& [name, shape] : shapes) {
    // Tensors nobody touched are created here with their defaults, so after write() the vocabulary
    // is fixed.
    const std::vector<float>& values = weights(name);
    const bool vector = shape.rows == 1;
    // Norm weights stay 32-bit: llama.cpp wants them so.
    const ggml_type tensorType = vector ? GGML_TYPE_F32 : type;
    ggml_tensor* tensor = vector ? ggml_new_tensor_1d(tensors.get(), tensorType, shape.columns)
                                 : ggml_new_tensor_2d(tensors.get(), tensorType, shape.columns, shape.rows);
    ggml_set_name(tensor, name.c_str());
    if (tensorType == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(tensor->data),
                            static_cast<int64_t>(values.size()));
    } else {
      std::copy(values.begin(), values.end(), static_cast<float*>(tensor->data));
    }
    gguf_add_tensor(gguf.get(), tensor);
  }

  std::filesystem::create_directories(path.parent_path());
  if (!gguf_write_to_file(gguf.get(), path.c_str(), /*only_meta=*/false)) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace test_support
