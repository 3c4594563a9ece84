// The term-info store: the `TermInfo` of every term ordinal, in constant time.
//
// Terms are grouped by 256. A block keeps a 39-byte header with the first term's values in full
// (the reference) and three bit widths, then bit-packs, per later term, its postings and
// positions starts relative to the reference and its doc_freq, plus one final entry with the
// postings and positions ends of the block's last term. Header (little-endian): u64
// packed_start, u32 ref_doc_freq, u64 ref_postings_start, u32 ref_postings_len, u64
// ref_positions_start, u32 ref_positions_len, u8 doc_freq_width, u8 postings_width, u8
// positions_width. Store bytes: u64 header length M, u64 term count, M header bytes, then the
// packed runs, each ending on a byte boundary.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"
#include "textrix/src/termdict/term_info.hpp"

namespace textrix {

inline constexpr std::uint64_t kTermInfoBlockLen = 256;
inline constexpr std::uint64_t kTermInfoBlockMetaBytes = 39;

// Reader. Immutable; safe to share between threads.
class TermInfoStore {
 public:
  // Opens the store bytes. Checks every block header against the packed data (widths of at
  // most 56 bits, runs inside the data, one header per 256 terms), so that `get` never reads
  // outside. Errors: UnexpectedEof "failed to fill whole buffer" (under 16 bytes or fewer
  // header bytes than announced), InvalidData "Term info store is corrupted" for inconsistent
  // headers.
  static std::expected<TermInfoStore, IoError> open(OwnedBytes bytes);

  std::uint64_t num_terms() const { return num_terms_; }

  // The `TermInfo` of ordinal `ord`. An ordinal not below `num_terms()` is a programming error
  // and stops the process.
  TermInfo get(std::uint64_t ord) const;

 private:
  TermInfoStore() = default;
  OwnedBytes headers_;
  OwnedBytes packed_;
  std::uint64_t num_terms_ = 0;
};

// Writer. Not thread-safe.
class TermInfoStoreWriter {
 public:
  // Adds the next term's info (in ordinal order). A postings or positions range longer than
  // 4 GiB cannot be stored and stops the process ("assertion failed: num_bytes <= u32::MAX as
  // usize") when its block is written.
  void write_term_info(const TermInfo& info);
  // Appends the store bytes (header length, term count, headers, packed runs) to `out`.
  void serialize(std::vector<std::uint8_t>& out);

 private:
  void flush_block();
  std::vector<TermInfo> pending_;
  std::vector<std::uint8_t> headers_;
  std::vector<std::uint8_t> packed_;
  std::uint64_t num_terms_ = 0;
};

}  // namespace textrix
