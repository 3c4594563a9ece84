// One skip entry: what the postings of a term record about each full block of 128 documents, so
// that readers can pass whole blocks without decoding them. Entries of a term sit back to back,
// in block order, before its blocks (only for terms with at least 128 documents).
//
// Layout by the record option of the entry (integers little-endian):
//   Basic                  5 bytes: u32 last doc | doc flags
//   WithFreqs              8 bytes: u32 last doc | doc flags | tf width | block-max fieldnorm id |
//                                   block-max tf
//   WithFreqsAndPositions 12 bytes: u32 last doc | doc flags | tf width | u32 tf sum |
//                                   block-max fieldnorm id | block-max tf
// Doc flags: the document bit width in bits 0-4, the strict-delta flag in bit 6 (bits 5 and 7 are
// ignored when read). A block-max tf byte of 255 reads as 0xFFFFFFFF ("at least 255").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "textrix/src/schema/field_type.hpp"

namespace textrix {

inline constexpr std::uint8_t kStrictDeltaFlag = 0x40;

struct SkipEntry {
  std::uint32_t last_doc = 0;
  std::uint8_t doc_num_bits = 0;
  bool strict_delta = true;
  std::uint8_t tf_num_bits = 0;
  std::uint32_t tf_sum = 0;  // WithFreqsAndPositions only
  std::uint8_t block_max_fieldnorm_id = 0;
  std::uint32_t block_max_tf = 0;  // decoded: 255 on disk reads as 0xFFFFFFFF

  static constexpr std::size_t encoded_len(RecordOption layout) {
    return layout == RecordOption::Basic ? 5 : layout == RecordOption::WithFreqs ? 8 : 12;
  }
  // Appends the entry in `layout`; the block-max tf is stored as min(tf, 255).
  void append_to(std::vector<std::uint8_t>& out, RecordOption layout) const;
  // Decodes the entry at the front of `bytes`, which must hold encoded_len(layout) bytes.
  static SkipEntry read(std::span<const std::uint8_t> bytes, RecordOption layout);
};

// The block-max tf as read from its byte.
inline constexpr std::uint32_t decode_block_max_tf(std::uint8_t code) {
  return code == 255 ? 0xFFFFFFFFu : code;
}

}  // namespace textrix
