// The model-state cache's file reader (state_file.h) on any bytes.
// Input: the first byte chooses how the rest is used.
//   even: the rest is a whole file. The reader never reads out of bounds;
//         a file it accepts is exactly what the writer writes for the key,
//         tokens and state it read.
//   odd:  the rest is split into tokens and state, written as a file by the
//         writer, which the reader must give back whole; then one byte of the
//         file, chosen by the input, is changed, and the reader must refuse it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "platform/language_model/llama/state_file.h"

namespace {

namespace llama = platform::lm::llama;

struct Read {
  std::optional<llama::StateFileHead> head;
  std::optional<std::vector<uint8_t>> state;
};

Read readFile(const std::vector<uint8_t>& file) {
  const llama::ReadAt read = [&](uint64_t offset, void* into, size_t size) {
    if (offset > file.size() || size > file.size() - offset) return false;
    std::memcpy(into, file.data() + offset, size);
    return true;
  };
  Read result;
  result.head = llama::readStateHead(read, file.size());
  if (result.head) result.state = llama::readStateBytes(read, result.head->header);
  return result;
}

std::vector<uint8_t> written(const llama::StateKey& key, std::span<const int32_t> tokens,
                             std::span<const uint8_t> state) {
  std::vector<uint8_t> file = llama::writeStateHead(key, tokens, state);
  file.insert(file.end(), state.begin(), state.end());
  return file;
}

void require(bool property) {
  if (!property) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool construct = (data[0] & 1) != 0;
  const std::vector<uint8_t> rest(data + 1, data + size);
  if (!construct) {
    const Read read = readFile(rest);
    if (read.head && read.state) {
      require(written(read.head->header.key, read.head->tokens, *read.state) == rest);
    }
    return 0;
  }
  // Key from the first 16 bytes, then as many tokens as the next byte says,
  // then the state (at least one byte); the last two bytes pick the byte to change.
  if (rest.size() < 16 + 1 + 1 + 2) return 0;
  llama::StateKey key;
  std::memcpy(key.data(), rest.data(), key.size());
  const size_t wanted = 1 + rest[16] % 16;
  const size_t available = (rest.size() - 17 - 3) / 4;
  const size_t count = std::min(wanted, available);
  if (count == 0) return 0;
  std::vector<int32_t> tokens(count);
  std::memcpy(tokens.data(), rest.data() + 17, count * 4);
  const std::span<const uint8_t> state(rest.data() + 17 + count * 4, rest.size() - 17 - count * 4 - 2);
  std::vector<uint8_t> file = written(key, tokens, state);
  const Read whole = readFile(file);
  require(whole.head && whole.state && whole.head->header.key == key && whole.head->tokens == tokens &&
          std::equal(state.begin(), state.end(), whole.state->begin(), whole.state->end()));
  const size_t at = (size_t{rest[rest.size() - 2]} << 8 | rest.back()) % file.size();
  file[at] ^= static_cast<uint8_t>(1 + rest[16] / 16);
  const Read changed = readFile(file);
  require(!(changed.head && changed.state));
  return 0;
}
