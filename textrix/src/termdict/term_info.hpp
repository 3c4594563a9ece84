// `TermInfo`: what the term dictionary knows of one term of one field in one segment.
#pragma once

#include <cstdint>

namespace textrix {

struct TermInfo {
  std::uint32_t doc_freq = 0;        // documents that contain the term
  std::uint64_t postings_start = 0;  // [start, end) of the term's bytes in the postings data
  std::uint64_t postings_end = 0;
  std::uint64_t positions_start = 0;  // [start, end) in the positions data; empty when the field
  std::uint64_t positions_end = 0;    // records no positions

  friend bool operator==(const TermInfo&, const TermInfo&) = default;
};

}  // namespace textrix
