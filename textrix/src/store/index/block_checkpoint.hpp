// `BlockCheckpoint`: the document range and the byte range of one store block (bottom layer of
// the skip index) or of one checkpoint block of the layer below (higher layers). Both ranges are
// half-open.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace textrix {

struct BlockCheckpoint {
  std::uint32_t doc_start = 0;   // first document id covered
  std::uint32_t doc_end = 0;     // one past the last document id
  std::uint64_t byte_start = 0;  // offset of the first byte
  std::uint64_t byte_end = 0;    // offset one past the last byte

  std::uint32_t num_docs() const { return doc_end - doc_start; }
  std::uint64_t num_bytes() const { return byte_end - byte_start; }

  // Whether this checkpoint starts exactly where `prev` ends, in documents and in bytes.
  // Consecutive checkpoints of one layer always follow one another.
  bool follows(const BlockCheckpoint& prev) const {
    return doc_start == prev.doc_end && byte_start == prev.byte_end;
  }

  std::string debug() const {
    return fmt::format("(doc={}..{}, bytes={}..{})", doc_start, doc_end, byte_start, byte_end);
  }

  friend bool operator==(const BlockCheckpoint&, const BlockCheckpoint&) = default;
};

}  // namespace textrix
