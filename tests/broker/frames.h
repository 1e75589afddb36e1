// The broker's frames as a host builds and reads them, written independently
// of the broker's own code so that tests compare against a second opinion.
// Used by the broker's unit and process tests. Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace broker_test {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text);
Bytes concat(std::initializer_list<Bytes> parts);
// A request frame with all three fields.
Bytes request(uint8_t opcode, std::string_view service, std::string_view account, std::string_view value = {});
// A 4-byte big-endian length.
Bytes lengthPrefix(uint32_t length);
// A reply frame: status, data length, data.
Bytes replyFrame(int32_t status, std::string_view data = {});
// The status a reply frame carries (its first four bytes, big-endian), or
// INT32_MIN when the frame is shorter than a reply's header.
int32_t statusOf(const Bytes& frame);
// "00 00 9d 2c ..." for failure messages; long strings are cut after `limit` bytes.
std::string hex(const Bytes& bytes, size_t limit = 64);

}  // namespace broker_test
