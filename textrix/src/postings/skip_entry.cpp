/*
 * Turns one skip entry into bytes and back, one byte at a time, so the stored form does not depend
 * on the host's byte order. append_to and read mirror each other: a field moved or resized in one
 * must change in the other and in encoded_len, by which SkipReader steps.
 */
#include "textrix/src/postings/skip_entry.hpp"

#include <algorithm>

namespace textrix {
namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

void SkipEntry::append_to(std::vector<std::uint8_t>& out, RecordOption layout) const {
  put_u32(out, last_doc);
  // Width 7 with strict deltas gives 0x47.
  out.push_back(static_cast<std::uint8_t>((doc_num_bits & 0x1F) | (strict_delta ? kStrictDeltaFlag : 0)));
  if (layout == RecordOption::Basic) return;
  out.push_back(tf_num_bits);
  if (layout == RecordOption::WithFreqsAndPositions) put_u32(out, tf_sum);
  out.push_back(block_max_fieldnorm_id);
  // Without the cap, the cast would store a tf of 300 as 44, too low for a block maximum.
  out.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(block_max_tf, 255)));
}

SkipEntry SkipEntry::read(std::span<const std::uint8_t> bytes, RecordOption layout) {
  SkipEntry e;
  const std::uint8_t* p = bytes.data();
  e.last_doc = get_u32(p);
  e.doc_num_bits = p[4] & 0x1F;
  e.strict_delta = (p[4] & kStrictDeltaFlag) != 0;
  // Fields the layout lacks keep their defaults, so tf_sum stays 0 without positions.
  switch (layout) {
    case RecordOption::Basic:
      break;
    case RecordOption::WithFreqs:
      e.tf_num_bits = p[5];
      e.block_max_fieldnorm_id = p[6];
      e.block_max_tf = decode_block_max_tf(p[7]);
      break;
    case RecordOption::WithFreqsAndPositions:
      e.tf_num_bits = p[5];
      e.tf_sum = get_u32(p + 6);
      e.block_max_fieldnorm_id = p[10];
      e.block_max_tf = decode_block_max_tf(p[11]);
      break;
  }
  return e;
}

}  // namespace textrix
