// The engine's variable-length unsigned integer (`VInt`).
//
// A value is cut into 7-bit groups, least significant group first, one group per byte. Every byte
// except the last has its high bit (0x80) CLEAR; the last byte has it SET. This is the reverse of
// the common continuation-bit varint (used by the sorted-string tables); never mix the two within
// one format. Examples: 0 -> 80; 127 -> FF; 128 -> 00 81; 300 -> 2C 82; 2^64-1 -> 7F x9, 81.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "textrix/common/byte_buffer.hpp"
#include "textrix/common/io_error.hpp"

namespace textrix {

// Largest encoded sizes: 10 bytes for 64-bit values, 19 for 128-bit values, 5 for 32-bit values.
inline constexpr std::size_t kMaxVIntLen64 = 10;
inline constexpr std::size_t kMaxVIntLen128 = 19;
inline constexpr std::size_t kMaxVIntLen32 = 5;

using VIntBuffer = std::array<std::uint8_t, kMaxVIntLen64>;

// Encodes `value` into `out` and returns the number of bytes used (1..10); the caller appends
// out[0, n) in one step.
std::size_t write_vint(std::uint64_t value, VIntBuffer& out);

// Appends the encoding of `value` to `out`.
void append_vint(std::uint64_t value, std::vector<std::uint8_t>& out);
void append_vint(std::uint64_t value, ByteBuffer& out);

// Appends the encoding of a 128-bit value (up to 19 bytes) to `out`.
void write_vint_u128(unsigned __int128 value, std::vector<std::uint8_t>& out);

// The encoded length of `value`, 1..10.
std::size_t vint_len(std::uint64_t value);

// Reads one value from the front of `cursor` and advances it past the stop byte.
// Errors: InvalidData "Reach end of buffer while reading VInt" when the bytes end before a stop
// byte; the cursor is then left empty. Groups beyond bit 63 of a malformed over-long encoding are
// dropped (never undefined behaviour).
std::expected<std::uint64_t, IoError> read_vint_u64(std::span<const std::uint8_t>& cursor);

// Reads a 128-bit value; same contract as `read_vint_u64`.
std::expected<unsigned __int128, IoError> read_vint_u128(std::span<const std::uint8_t>& cursor);

// Reads a 32-bit value of at most 5 bytes; the fifth byte must be the stop byte and only its low
// 4 bits count. Errors: InvalidData "Corrupted data. Invalid VInt 32" on an empty buffer, a buffer
// ending before the stop byte, or 5 bytes without a stop byte; the cursor is then unchanged.
std::expected<std::uint32_t, IoError> read_vint_u32(std::span<const std::uint8_t>& cursor);

// Reads a 32-bit value at the start of `bytes`; returns the value and the number of bytes used.
// Errors as `read_vint_u32`.
std::expected<std::pair<std::uint32_t, std::size_t>, IoError> read_vint_u32_at(
    std::span<const std::uint8_t> bytes);

}  // namespace textrix
