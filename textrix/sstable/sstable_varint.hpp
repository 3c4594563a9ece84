// The sorted-string table varint: an unsigned 64-bit number in 7-bit groups, least significant
// group first; every byte but the last has its high bit (0x80) set; 1 to 10 bytes. This is the
// common continuation-bit form, NOT the engine's `VInt` (which marks the last byte instead); the
// table formats use this one only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace textrix {

// Appends the encoding of `value` to `out`.
void sstable_write_varint(std::uint64_t value, std::vector<std::uint8_t>& out);

// Writes the encoding into `buf` and returns its byte count. When `buf` cannot hold the whole
// encoding, nothing past its end is written and 10 is returned.
std::size_t sstable_write_varint_to_slice(std::uint64_t value, std::span<std::uint8_t> buf);

// Reads a value at `pos` of `data` and moves `pos` past it. Nullopt when the bytes end before the
// last byte or the encoding runs over 10 bytes (corrupt data); `pos` is then unspecified.
std::optional<std::uint64_t> sstable_read_varint(std::span<const std::uint8_t> data, std::size_t& pos);

}  // namespace textrix
