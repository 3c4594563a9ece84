// The set positions of a serialised bit set, ascending: what a merge walks to list the documents of
// a segment that survive it. Reads the words in place; the bit set must outlive the walk.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>

#include "textrix/ownedbytes/read_only_bit_set.hpp"

namespace textrix {

class SetBitPositions {
 public:
  // An empty walk.
  SetBitPositions() = default;
  explicit SetBitPositions(const ReadOnlyBitSet& bits)
      : data_(bits.word_area().as_slice().data()),
        num_words_(bits.word_area().len() / 8),
        len_(bits.max_value()) {}
  explicit SetBitPositions(const AliveBitSet& alive) : SetBitPositions(alive.bit_set()) {}

  // The next set position below the set's length; nothing at the end.
  std::optional<std::uint32_t> next() {
    for (;;) {
      while (word_ == 0) {
        if (next_word_ >= num_words_) return std::nullopt;
        word_ = load(next_word_);
        base_ = static_cast<std::uint64_t>(next_word_) * 64;
        ++next_word_;
      }
      const std::uint64_t position = base_ + static_cast<std::uint64_t>(std::countr_zero(word_));
      word_ &= word_ - 1;
      // Bits at or past the length are padding of the last word.
      if (position < len_) return static_cast<std::uint32_t>(position);
      word_ = 0;
      next_word_ = num_words_;
    }
  }

 private:
  std::uint64_t load(std::size_t w) const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | data_[w * 8 + static_cast<std::size_t>(i)];
    return v;
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t num_words_ = 0;
  std::uint32_t len_ = 0;
  std::size_t next_word_ = 0;
  std::uint64_t word_ = 0;
  std::uint64_t base_ = 0;
};

}  // namespace textrix
