/*
 * Walks a term's blocks, taking one skip entry per full block and summing block sizes into running
 * offsets. The constructor loads the first block; advance adds the size of the block being left
 * before it loads the next, so its steps cannot be reordered. A VInt block, possibly empty,
 * follows the full ones, and then the end state.
 */
#include "textrix/src/postings/skip_reader.hpp"

#include "textrix/src/postings/skip_entry.hpp"

namespace textrix {

SkipReader::SkipReader(OwnedBytes skip_data, std::uint32_t doc_freq, RecordOption layout)
    : skip_data_(std::move(skip_data)), layout_(layout), remaining_docs_(doc_freq) {
  block_info_ = BlockInfo::vint(doc_freq);
  if (doc_freq < POSTINGS_BLOCK_LEN) {
    last_doc_in_block_ = TERMINATED;
  } else {
    last_doc_in_block_ = 0;
    read_block_info();
  }
}

void SkipReader::read_block_info() {
  const SkipEntry e = SkipEntry::read(skip_data_.as_slice(), layout_);
  skip_data_.advance(SkipEntry::encoded_len(layout_));
  last_doc_in_block_ = e.last_doc;
  block_info_ = BlockInfo{};
  block_info_.bit_packed = true;
  block_info_.doc_num_bits = e.doc_num_bits;
  block_info_.strict_delta = e.strict_delta;
  block_info_.tf_num_bits = e.tf_num_bits;
  block_info_.tf_sum = e.tf_sum;
  block_info_.block_max_fieldnorm_id = e.block_max_fieldnorm_id;
  block_info_.block_max_tf = e.block_max_tf;
}

void SkipReader::advance() {
  if (!block_info_.bit_packed) {
    terminate();
    return;
  }
  // With 300 documents the count goes 300, 172, 44: two entries are read, then a VInt block of 44.
  remaining_docs_ -= static_cast<std::uint32_t>(POSTINGS_BLOCK_LEN);
  // The width sum is taken in 8 bits, as on disk; a corrupt width is refused when decoding.
  const auto width_sum = static_cast<std::uint8_t>(block_info_.doc_num_bits + block_info_.tf_num_bits);
  // 128 values of w bits fill 16 * w bytes, so widths 5 and 3 move the offset by 128.
  byte_offset_ += 16u * width_sum;
  position_offset_ += block_info_.tf_sum;
  last_doc_in_previous_block_ = last_doc_in_block_;
  if (remaining_docs_ < POSTINGS_BLOCK_LEN) {
    last_doc_in_block_ = TERMINATED;
    block_info_ = BlockInfo::vint(remaining_docs_);
  } else {
    read_block_info();
  }
}

void SkipReader::terminate() {
  remaining_docs_ = 0;
  byte_offset_ = ~std::uint64_t{0};
  last_doc_in_previous_block_ = last_doc_in_block_;
  last_doc_in_block_ = TERMINATED;
  block_info_ = BlockInfo::vint(0);
}

}  // namespace textrix
