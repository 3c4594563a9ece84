/*
 * Supplies the fallback cursor operations for types without a faster way, built on stepping with
 * doc and advance, so their cost grows with the documents passed.
 */
#include "textrix/src/query/doc_set.hpp"

namespace textrix {

DocId DocSet::seek(DocId target) {
  DocId d = doc();
  while (d < target) d = advance();
  return d;
}

SeekExactResult DocSet::seek_exact(DocId target) {
  if (target >= TERMINATED) return SeekExactResult::miss(target);
  DocId d = doc();
  while (d < target) d = advance();
  return d == target ? SeekExactResult::hit() : SeekExactResult::miss(d);
}

std::size_t DocSet::fill_buffer(DocBuffer& buffer) {
  if (doc() == TERMINATED) return 0;
  for (std::size_t i = 0; i < kDocBufferLen; ++i) {
    buffer[i] = doc();
    if (advance() == TERMINATED) return i + 1;
  }
  return kDocBufferLen;
}

DocId DocSet::fill_bitset_block(DocId base, BitBlock& block) {
  // This is the virtual seek, so a type that overrides only seek speeds this up too.
  DocId d = seek(base);
  // 64-bit arithmetic: base + 1,024 may pass TERMINATED near the top of the id range.
  const std::uint64_t end = std::uint64_t{base} + kBitBlockDocs;
  while (d != TERMINATED && d < end) {
    const DocId delta = d - base;
    // With base 1000, document 1130 has delta 130 and sets bit 2 of word 2.
    block[delta / 64] |= std::uint64_t{1} << (delta % 64);
    d = advance();
  }
  return d;
}

std::uint32_t DocSet::count(const AliveBitSet& alive) {
  std::uint32_t n = 0;
  for (DocId d = doc(); d != TERMINATED; d = advance()) {
    if (alive.is_alive(d)) ++n;
  }
  return n;
}

std::uint32_t DocSet::count_including_deleted() {
  if (doc() == TERMINATED) return 0;
  std::uint32_t n = 0;
  while (advance() != TERMINATED) ++n;
  // The loop counted the followers; the extra one is the document the cursor stood on at the
  // start.
  return n + 1;
}

}  // namespace textrix
