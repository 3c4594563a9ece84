/*
 * Walks a bit set through a working copy of one 64-bit word: the constructor loads word 0 and
 * takes the first member, `advance` removes each bit it hands out and loads the next nonzero word
 * when the copy is used up, and `seek` jumps to a later word or steps within the current one.
 * `seek_exact` and `fill_buffer` build on these two.
 */
#include "textrix/src/query/bitset_doc_set.hpp"

#include <bit>

namespace textrix {

BitSetDocSet::BitSetDocSet(BitSet bits) : bits_(std::move(bits)) {
  if (bits_.max_value() == 0 || bits_.num_words() == 0) return;
  cursor_bits_ = bits_.words()[0];
  advance();
}

DocId BitSetDocSet::advance() {
  if (cursor_bits_ == 0) {
    const auto next = cursor_word_ + 1 <= bits_.num_words() ? bits_.first_nonzero_word(cursor_word_ + 1)
                                                            : std::optional<std::uint32_t>();
    if (!next) {
      doc_ = TERMINATED;
      return doc_;
    }
    cursor_word_ = *next;
    cursor_bits_ = bits_.words()[cursor_word_];
  }
  const int bit = std::countr_zero(cursor_bits_);
  // Clears the lowest set bit, the one just counted: 0b1010 gives bit 1 and leaves 0b1000 for the
  // next call.
  cursor_bits_ &= cursor_bits_ - 1;
  doc_ = cursor_word_ * 64 + static_cast<DocId>(bit);
  return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
  if (target >= bits_.max_value()) {
    doc_ = TERMINATED;
    return doc_;
  }
  const std::uint32_t word = target / 64;
  if (word > cursor_word_) {
    cursor_word_ = word;
    // Clear the bits below the target within its word; later members follow through `advance`.
    cursor_bits_ = bits_.words()[word] & (~std::uint64_t{0} << (target % 64));
    return advance();
  }
  while (doc_ < target) advance();
  return doc_;
}

SeekExactResult BitSetDocSet::seek_exact(DocId target) {
  if (target >= TERMINATED) return SeekExactResult::miss(target);
  if (doc_ < target) seek(target);
  return doc_ == target ? SeekExactResult::hit() : SeekExactResult::miss(doc_);
}

std::size_t BitSetDocSet::fill_buffer(DocBuffer& buffer) {
  if (doc_ == TERMINATED) return 0;
  std::size_t n = 0;
  while (n < kDocBufferLen) {
    buffer[n++] = doc_;
    if (advance() == TERMINATED) break;
  }
  return n;
}

}  // namespace textrix
