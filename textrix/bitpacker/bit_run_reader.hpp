// Reader of bit runs written by `BitRunWriter` (see there for the bit layout).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace textrix {

// The tail read: the value at byte offset `byte_offset`, bit shift `shift` (0..7) when fewer than
// 8 bytes of `data` remain from that offset. The missing bytes read as zero. A byte offset past
// the end of `data` is a programming error (the process stops). Kept out of line so that the
// common path of `BitRunReader::get` stays small enough to inline in hot loops.
std::uint64_t bitunpacker_get(std::uint64_t mask, std::uint64_t byte_offset, unsigned shift,
                              std::span<const std::uint8_t> data);

// Fetches values of one fixed width. Immutable and cheap to copy; safe to share between threads.
class BitRunReader {
 public:
  // Accepts widths 0..56 and 64; any other width is a programming error and stops the process
  // with "assertion failed: num_bits <= 7 * 8 || num_bits == 64".
  explicit BitRunReader(std::uint64_t num_bits);

  std::uint64_t num_bits() const { return num_bits_; }
  // 2^num_bits - 1, or all ones for width 64.
  std::uint64_t mask() const { return mask_; }

  // The value at `index` of the run `data`. Width 0 reads 0 without touching the data. An index
  // whose first byte lies past the end of `data` is a programming error.
  std::uint64_t get(std::uint64_t index, std::span<const std::uint8_t> data) const {
    return get_at_bit(index * num_bits_, data);
  }

  // The value whose first bit is run bit `bit_addr`, for structures that interleave fields of
  // several widths in one run (entry j of a record of total width w starts at bit j*w). Same
  // contract as `get`.
  std::uint64_t get_at_bit(std::uint64_t bit_addr, std::span<const std::uint8_t> data) const {
    if (num_bits_ == 0) return 0;
    const std::uint64_t byte_offset = bit_addr >> 3;
    const unsigned shift = static_cast<unsigned>(bit_addr & 7);
    if (byte_offset + 8 <= data.size()) {
      std::uint64_t word;
      std::memcpy(&word, data.data() + byte_offset, 8);  // little-endian host (x86-64)
      return (word >> shift) & mask_;
    }
    return bitunpacker_get(mask_, byte_offset, shift, data);
  }

  // Replaces the content of `out` with the indexes in [start, end) whose value lies in the
  // inclusive range [lo, hi], in increasing order. For widths up to 32 the run must hold
  // ceil(num_bits * end / 8) bytes; a shorter run is a programming error that stops the process
  // with "Requested index is out of bounds.". An empty index range gives an empty result.
  void get_ids_for_value_range(std::uint64_t lo, std::uint64_t hi, std::uint32_t start, std::uint32_t end,
                               std::span<const std::uint8_t> data, std::vector<std::uint32_t>& out) const;

 private:
  std::uint64_t num_bits_;
  std::uint64_t mask_;
};

// The column codecs know the reader under this name.
using BitUnpacker = BitRunReader;

// Same as `reader.get_ids_for_value_range(...)`; the name used by the column codecs.
inline void bitunpacker_get_ids_for_value_range(const BitRunReader& reader, std::uint64_t lo,
                                                std::uint64_t hi, std::uint32_t start, std::uint32_t end,
                                                std::span<const std::uint8_t> data,
                                                std::vector<std::uint32_t>& out) {
  reader.get_ids_for_value_range(lo, hi, start, end, data, out);
}

// Which filter the value-range scan uses. `Auto` (the default) takes the AVX2 path when the
// processor has it (tested once per process); `Scalar` forces the portable loop. Both produce the
// same output; the switch exists so that tests and benchmarks can compare them on one machine.
enum class BitPackerSimd { Auto, Scalar };

// Sets the filter for the whole process. Thread-safe (an atomic), but meant to be set before use.
void set_bitpacker_simd(BitPackerSimd mode);

// Whether the AVX2 filter is in use right now (Auto on a processor with AVX2).
bool bitpacker_simd_active();

}  // namespace textrix
