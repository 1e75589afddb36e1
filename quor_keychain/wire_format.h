// The broker's frames on its one descriptor: request fields read with no
// read-ahead, and reply frames written as one buffer. Used by the start-up and
// the request loop of quor-keychain.
// Thread-safety: stateless; one descriptor must be read or written by one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quor_keychain {

using Bytes = std::vector<uint8_t>;

// The longest service, account or value a request may carry.
inline constexpr uint32_t maxFieldLength = 1'048'576;
// The longest data a reply frame can describe.
inline constexpr uint64_t maxReplyDataLength = UINT32_MAX;

// Exactly `count` bytes from `fd`, asking for no byte beyond them, or nothing
// when input ends or a read fails first (the bytes read so far are dropped).
// A count below 1 yields an empty string without reading. Interrupted reads
// are retried, and a descriptor in non-blocking mode is waited on, so neither
// a signal nor the host's choice of mode is mistaken for the end of input.
std::optional<Bytes> readExactly(int fd, int64_t count);

// Fills all of `out` from `fd` in as few reads as the descriptor allows,
// asking for no byte beyond it; false when input ends or a read fails first.
// `filled` (when given) tells how many bytes arrived before that.
[[nodiscard]] bool readInto(int fd, std::span<uint8_t> out, size_t* filled = nullptr);

// One field: a 4-byte big-endian length, then that many bytes. Nothing when
// input ends first, or when the length exceeds maxFieldLength, in which case
// none of the field's bytes is read.
std::optional<Bytes> readField(int fd);

// Writes one reply frame (status, data length, data) to `fd` as one buffer.
// REQUIRES: data.size() <= maxReplyDataLength.
// Returns false when a write fails or the peer has gone; the frame may then be
// partly written and the caller must end the exchange without writing again.
[[nodiscard]] bool reply(int fd, int32_t status, std::span<const uint8_t> data = {});

}  // namespace quor_keychain
