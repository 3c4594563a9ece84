// `SkipReader`: walks a term's skip entries block by block and describes the block under the
// cursor (`BlockInfo`), with the running byte offset of that block in the postings data and the
// running index of its first position. Skipping needs no decoding.
//
// The caller checked that the skip bytes hold exactly one entry per full block in `layout`, so
// reading an entry never runs short. Copyable; one thread.
#pragma once

#include <cstdint>

#include "textrix/ownedbytes/owned_bytes.hpp"
#include "textrix/src/postings/doc_id.hpp"
#include "textrix/src/schema/field_type.hpp"

namespace textrix {

struct BlockInfo {
  bool bit_packed = false;  // else the term's last block, VInt-coded
  // Bit-packed blocks.
  std::uint8_t doc_num_bits = 0;
  bool strict_delta = true;
  std::uint8_t tf_num_bits = 0;
  std::uint32_t tf_sum = 0;  // 0 unless positions are recorded
  std::uint8_t block_max_fieldnorm_id = 0;
  std::uint32_t block_max_tf = 0;
  // VInt blocks: the number of documents, 0..127.
  std::uint32_t vint_num_docs = 0;

  static BlockInfo vint(std::uint32_t n) {
    BlockInfo b;
    b.vint_num_docs = n;
    return b;
  }
};

class SkipReader {
 public:
  SkipReader() = default;
  // Starts on the first block: the first entry is read when doc_freq >= 128, otherwise the only
  // block is the VInt one with doc_freq documents.
  SkipReader(OwnedBytes skip_data, std::uint32_t doc_freq, RecordOption layout);

  // Steps to the next block (no decoding). On the VInt block it moves to the end state: a VInt
  // block of 0 documents whose last document is TERMINATED.
  void advance();
  // Jumps to the end state (used after a corrupt block).
  void terminate();

  DocId last_doc_in_block() const { return last_doc_in_block_; }
  DocId last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  std::uint64_t byte_offset() const { return byte_offset_; }
  std::uint64_t position_offset() const { return position_offset_; }
  std::uint32_t remaining_docs() const { return remaining_docs_; }
  const BlockInfo& block_info() const { return block_info_; }
  RecordOption layout() const { return layout_; }

 private:
  void read_block_info();

  OwnedBytes skip_data_;
  RecordOption layout_ = RecordOption::Basic;
  DocId last_doc_in_block_ = TERMINATED;
  DocId last_doc_in_previous_block_ = 0;
  std::uint32_t remaining_docs_ = 0;
  std::uint64_t byte_offset_ = 0;
  std::uint64_t position_offset_ = 0;
  BlockInfo block_info_;
};

}  // namespace textrix
