/*
 * Packs term infos into blocks and reads single ones back without decoding their neighbours. The
 * writer collects terms until a block is full, then appends a header to one buffer and a
 * bit-packed run to another; serialize joins the two behind a pair of counts. The reader checks
 * each block's header and run extent once in open, and get relies on those checks when it computes
 * bit positions. Header field order and entry layout are shared knowledge between flush_block,
 * parse_meta and get, so they must change together.
 */
#include "textrix/src/termdict/term_info_store.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "textrix/bitpacker/bit_run_reader.hpp"
#include "textrix/bitpacker/bit_run_writer.hpp"
#include "textrix/common/panic.hpp"

namespace textrix {
namespace {

// Decoded form of one block header. It is filled field by field because the stored 39 bytes have
// no padding, while this struct may.
struct BlockMeta {
  std::uint64_t packed_start;
  std::uint32_t ref_doc_freq;
  std::uint64_t ref_postings_start;
  std::uint32_t ref_postings_len;
  std::uint64_t ref_positions_start;
  std::uint32_t ref_positions_len;
  std::uint8_t doc_freq_width, postings_width, positions_width;

  // Distance in bits from one full entry to the next: widths 3, 5 and 0 give 8.
  std::uint64_t entry_bits() const {
    return std::uint64_t{doc_freq_width} + postings_width + positions_width;
  }
};

std::uint64_t le(const std::uint8_t* p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Each offset is the sum of the sizes before it, in the order flush_block writes them: 8, then 8 +
// 4 = 12, then 12 + 8 = 20, up to the three width bytes at 36.
BlockMeta parse_meta(const std::uint8_t* p) {
  return {le(p, 8),      static_cast<std::uint32_t>(le(p + 8, 4)),
          le(p + 12, 8), static_cast<std::uint32_t>(le(p + 20, 4)),
          le(p + 24, 8), static_cast<std::uint32_t>(le(p + 32, 4)),
          p[36],         p[37],
          p[38]};
}

IoError eof() { return IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }
IoError corrupted() { return IoError::custom(IoErrorKind::InvalidData, "Term info store is corrupted"); }

// Narrows a range length to the u32 the header has room for; an end at or below the start gives 0.
std::uint32_t checked_len(std::uint64_t start, std::uint64_t end) {
  const std::uint64_t len = end > start ? end - start : 0;
  if (len > std::numeric_limits<std::uint32_t>::max()) {
    panic("assertion failed: num_bytes <= u32::MAX as usize");
  }
  return static_cast<std::uint32_t>(len);
}

}  // namespace

std::expected<TermInfoStore, IoError> TermInfoStore::open(OwnedBytes bytes) {
  auto header_len = bytes.read_u64();
  if (!header_len) return std::unexpected(eof());
  auto num_terms = bytes.read_u64();
  if (!num_terms) return std::unexpected(eof());
  // Both counts have been consumed by now, so this compares against the bytes that follow them.
  if (*header_len > bytes.len()) return std::unexpected(eof());
  TermInfoStore store;
  auto [headers, packed] = bytes.split(*header_len);
  store.headers_ = std::move(headers);
  store.packed_ = std::move(packed);
  store.num_terms_ = *num_terms;
  // Rounds up, so 256 terms need one block, 257 need two and 0 need none.
  const std::uint64_t blocks = (*num_terms + kTermInfoBlockLen - 1) / kTermInfoBlockLen;
  if (*header_len != blocks * kTermInfoBlockMetaBytes) return std::unexpected(corrupted());
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const BlockMeta m = parse_meta(store.headers_.data() + b * kTermInfoBlockMetaBytes);
    if (m.doc_freq_width > 56 || m.postings_width > 56 || m.positions_width > 56) {
      return std::unexpected(corrupted());
    }
    // The last block may be partial: with 300 terms the second block holds 44. Each block visited
    // has at least one term, so n - 1 below does not wrap.
    const std::uint64_t n = std::min(kTermInfoBlockLen, *num_terms - b * kTermInfoBlockLen);
    // n - 1 full entries and the final two-field entry.
    const std::uint64_t bits = (n - 1) * m.entry_bits() + m.postings_width + m.positions_width;
    // The start is tested first so that the subtraction cannot wrap, and subtracting avoids an
    // overflow that adding to packed_start could cause.
    if (m.packed_start > store.packed_.len() || (bits + 7) / 8 > store.packed_.len() - m.packed_start) {
      return std::unexpected(corrupted());
    }
  }
  return store;
}

TermInfo TermInfoStore::get(std::uint64_t ord) const {
  if (ord >= num_terms_) panic("term ordinal out of range of the term info store");
  const std::uint64_t b = ord / kTermInfoBlockLen, i = ord % kTermInfoBlockLen;
  const BlockMeta m = parse_meta(headers_.data() + b * kTermInfoBlockMetaBytes);
  // The first term has no packed entry; its ends are rebuilt from the lengths in the header.
  if (i == 0) {
    return {m.ref_doc_freq, m.ref_postings_start, m.ref_postings_start + m.ref_postings_len,
            m.ref_positions_start, m.ref_positions_start + m.ref_positions_len};
  }
  const auto run = packed_.as_slice().subspan(m.packed_start);
  const std::uint64_t w = m.entry_bits();
  const BitRunReader postings(m.postings_width), positions(m.positions_width), doc_freq(m.doc_freq_width);
  // Entry j holds the starts of term j + 1, so term i starts at entry i - 1 and ends where entry i
  // starts. This needs touching ranges. With starts 100, 130, 150 and a last end of 180, the
  // entries hold 30, 50 and 80; term 1 reads 130 to 150, and the last term takes its end from the
  // final entry.
  auto p = [&](std::uint64_t j) { return postings.get_at_bit(j * w, run); };
  auto q = [&](std::uint64_t j) { return positions.get_at_bit(j * w + m.postings_width, run); };
  // The doc_freq follows both starts in the term's own entry. The final entry has none, and is not
  // asked for one.
  const std::uint64_t df = doc_freq.get_at_bit((i - 1) * w + m.postings_width + m.positions_width, run);
  return {static_cast<std::uint32_t>(df), m.ref_postings_start + p(i - 1), m.ref_postings_start + p(i),
          m.ref_positions_start + q(i - 1), m.ref_positions_start + q(i)};
}

void TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  pending_.push_back(info);
  ++num_terms_;
  if (pending_.size() == kTermInfoBlockLen) flush_block();
}

void TermInfoStoreWriter::flush_block() {
  // Reached from serialize when the term count is a multiple of the block length or zero; front()
  // on an empty vector would be undefined.
  if (pending_.empty()) return;
  const TermInfo& ref = pending_.front();
  const TermInfo& last = pending_.back();
  // With ascending ranges the last end is the largest offset in the block, so its width fits each
  // start too. A span of 130 - 100 = 30 needs 5 bits.
  const std::uint8_t postings_width = bit_width_for(last.postings_end - ref.postings_start);
  const std::uint8_t positions_width = bit_width_for(last.positions_end - ref.positions_start);
  std::uint32_t max_doc_freq = 0;
  // Skips the first term, whose doc_freq stands in full in the header. If the others are all 0,
  // the width is 0 and they take no bits.
  for (std::size_t k = 1; k < pending_.size(); ++k)
    max_doc_freq = std::max(max_doc_freq, pending_[k].doc_freq);
  const auto doc_freq_width = static_cast<std::uint8_t>(std::bit_width(max_doc_freq));
  // Recorded before this block's run is appended, so it is the run's own byte offset.
  put_le(headers_, packed_.size(), 8);
  put_le(headers_, ref.doc_freq, 4);
  put_le(headers_, ref.postings_start, 8);
  put_le(headers_, checked_len(ref.postings_start, ref.postings_end), 4);
  put_le(headers_, ref.positions_start, 8);
  put_le(headers_, checked_len(ref.positions_start, ref.positions_end), 4);
  headers_.push_back(doc_freq_width);
  headers_.push_back(postings_width);
  headers_.push_back(positions_width);
  BitRunWriter writer;
  for (std::size_t k = 1; k < pending_.size(); ++k) {
    writer.write(pending_[k].postings_start - ref.postings_start, postings_width, packed_);
    writer.write(pending_[k].positions_start - ref.positions_start, positions_width, packed_);
    writer.write(pending_[k].doc_freq, doc_freq_width, packed_);
  }
  writer.write(last.postings_end - ref.postings_start, postings_width, packed_);
  writer.write(last.positions_end - ref.positions_start, positions_width, packed_);
  writer.flush(packed_);
  pending_.clear();
}

void TermInfoStoreWriter::serialize(std::vector<std::uint8_t>& out) {
  // The partly filled last block must be flushed before the header size is taken, or its terms
  // would be counted but not stored.
  flush_block();
  put_le(out, headers_.size(), 8);
  put_le(out, num_terms_, 8);
  out.insert(out.end(), headers_.begin(), headers_.end());
  out.insert(out.end(), packed_.begin(), packed_.end());
}

}  // namespace textrix
