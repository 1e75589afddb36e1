/*
 * Builds frames by joining byte pieces: numbers become four bytes, highest first, and each
 * variable field follows its own length. Requests and replies share the same two helpers for this,
 * statusOf() reverses the first field of a reply, and hex() renders bytes for printing.
 */
#include "tests/broker/frames.h"

#include <climits>
#include <cstdio>

namespace broker_test {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes lengthPrefix(uint32_t length) {
  // Each cast keeps the low eight bits, so 300 becomes 00 00 01 2c.
  return Bytes{static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
               static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

Bytes request(uint8_t opcode, std::string_view service, std::string_view account, std::string_view value) {
  return concat({Bytes{opcode}, lengthPrefix(static_cast<uint32_t>(service.size())), bytesOf(service),
                 lengthPrefix(static_cast<uint32_t>(account.size())), bytesOf(account),
                 lengthPrefix(static_cast<uint32_t>(value.size())), bytesOf(value)});
}

Bytes replyFrame(int32_t status, std::string_view data) {
  // A negative status travels as its two's complement bits: -25300 is sent as ff ff 9d 2c.
  return concat({lengthPrefix(static_cast<uint32_t>(status)), lengthPrefix(static_cast<uint32_t>(data.size())),
                 bytesOf(data)});
}

int32_t statusOf(const Bytes& frame) {
  if (frame.size() < 8) return INT32_MIN;
  // Widening to uint32_t first keeps a byte of 0x80 or more from shifting into the sign bit of an
  // int.
  return static_cast<int32_t>(uint32_t{frame[0]} << 24 | uint32_t{frame[1]} << 16 | uint32_t{frame[2]} << 8 | frame[3]);
}

std::string hex(const Bytes& bytes, size_t limit) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x ", bytes[i]);
    out += pair;
  }
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace broker_test
