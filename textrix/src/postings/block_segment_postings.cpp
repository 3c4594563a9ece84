#include "textrix/src/postings/block_segment_postings.hpp"

#include <fmt/format.h>

namespace textrix {

TextrixResult<BlockSegmentPostings> BlockSegmentPostings::open(std::uint32_t doc_freq, OwnedBytes postings,
                                                               OwnedBytes skip, RecordOption skip_layout,
                                                               FreqMode freq_mode, BitPacker4x packer) {
  BlockSegmentPostings b;
  b.docs_ = BlockDecoder(packer);
  b.freqs_ = BlockDecoder(packer);
  b.docs_.fill(TERMINATED, 0);
  b.freqs_.fill(1, 0);  // frequencies read as 1 whenever they are not read
  b.data_ = std::move(postings);
  b.doc_freq_ = doc_freq;
  b.freq_mode_ = freq_mode;
  b.skip_ = SkipReader(std::move(skip), doc_freq, skip_layout);
  if (auto decoded = b.decode_current(); !decoded) return fail(decoded.error());
  b.loaded_ = true;
  return b;
}

TextrixResult<void> BlockSegmentPostings::decode_current() {
  const BlockInfo& info = skip_.block_info();
  const DocId reference = skip_.last_doc_in_previous_block();
  if (!info.bit_packed && info.vint_num_docs == 0) {
    docs_.fill(TERMINATED, 0);  // the end state; its byte offset means nothing
    return {};
  }
  const std::uint64_t offset = skip_.byte_offset();
  if (offset > data_.len()) {
    return fail(TextrixError::corruption(
        fmt::format("postings block at byte {} of a {}-byte term", offset, data_.len())));
  }
  const std::span<const std::uint8_t> bytes = data_.as_slice().subspan(offset);
  if (info.bit_packed) {
    auto n = docs_.uncompress_block_sorted(bytes, reference, info.doc_num_bits, info.strict_delta);
    if (!n) return fail(n.error());
    if (freq_mode_ == FreqMode::Read) {
      // Blocks without the strict flag store frequencies as they are; strict ones store tf - 1.
      auto f = freqs_.uncompress_block_unsorted(bytes.subspan(*n), info.tf_num_bits, info.strict_delta);
      if (!f) return fail(f.error());
    }
    return {};
  }
  auto n = docs_.uncompress_vint_sorted(bytes, reference, info.vint_num_docs, TERMINATED);
  if (!n) return fail(n.error());
  if (freq_mode_ == FreqMode::Read && *n < bytes.size()) {
    auto f = freqs_.uncompress_vint_unsorted(bytes.subspan(*n), info.vint_num_docs, TERMINATED);
    if (!f) return fail(f.error());
  }
  return {};
}

void BlockSegmentPostings::load_block() {
  if (loaded_) return;
  loaded_ = true;
  if (auto decoded = decode_current(); !decoded) {
    if (!error_) error_ = decoded.error();
    skip_.terminate();
    docs_.fill(TERMINATED, 0);
  }
}

void BlockSegmentPostings::advance() {
  skip_.advance();
  loaded_ = false;
  block_max_score_cache.reset();
  load_block();
}

void BlockSegmentPostings::shallow_seek(DocId target) {
  bool stepped = false;
  while (skip_.last_doc_in_block() < target) {
    skip_.advance();
    stepped = true;
  }
  if (stepped) {
    block_max_score_cache.reset();
    loaded_ = false;
  }
}

std::size_t BlockSegmentPostings::seek(DocId target) {
  bool stepped = false;
  while (skip_.last_doc_in_block() < target) {
    skip_.advance();
    stepped = true;
  }
  if (stepped) {
    block_max_score_cache.reset();
    loaded_ = false;
  }
  load_block();
  // Branch-free search of the 128-entry array (TERMINATED beyond the length, so the answer is
  // always below 128): 7 probes pick a 16-entry stripe, 7 more an even index, 2 the last step.
  const auto& d = docs_.full_output();
  std::size_t c1 = 0;
  for (std::size_t i = 15; i < 127; i += 16) c1 += d[i] < target;
  const std::size_t base = 16 * c1;
  std::size_t c2 = 0;
  for (std::size_t j = 1; j < 15; j += 2) c2 += d[base + j] < target;
  const std::size_t i = base + 2 * c2;
  const std::size_t found = i + (d[i] < target) + (d[i + 1] < target);
  // Only unsorted (corrupt) blocks can push the answer past the last slot.
  return found < POSTINGS_BLOCK_LEN ? found : POSTINGS_BLOCK_LEN - 1;
}

}  // namespace textrix
