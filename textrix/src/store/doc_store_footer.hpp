// `DocStoreFooter`: the fixed 28 bytes at the end of a store file, just before the engine footer.
// See doc/store_format.md for the whole file.
//
//   offset  size  field
//   0       4     format_version   u32 LE; written as 3, files of version 1 to 3 are read
//   4       8     index_offset     u64 LE; where the skip index starts = size of the blocks area
//   12      1     compressor id    0 None, 1 Lz4
//   13      15    zero bytes       reserved; not examined on read
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "textrix/common/io_error.hpp"
#include "textrix/src/store/store_compressor.hpp"

namespace textrix {

// The component extensions of a segment's store, and the temporary one of a sorted segment.
inline constexpr std::string_view kStoreExtension = "store";
inline constexpr std::string_view kTempStoreExtension = "store.temp";

inline constexpr std::uint32_t kDocStoreVersion = 3;        // the version written (pieced blocks, text maps)
inline constexpr std::uint32_t kDocStoreOldestVersion = 1;  // older files read (dates in µs)
// The top bit of a compressed block's length (never set in one lz4 unit, which is below 2 GiB):
// the block is in pieces (format 3).
inline constexpr std::uint32_t kPiecedFlag = 0x80000000u;

struct DocStoreFooter {
  static constexpr std::size_t kSizeInBytes = 28;

  std::uint32_t version = kDocStoreVersion;
  std::uint64_t index_offset_bytes = 0;
  StoreCompressor compressor = StoreCompressor::None;

  std::array<std::uint8_t, kSizeInBytes> encode() const;

  // Reads exactly 28 bytes (UnexpectedEof otherwise). Errors (InvalidData): "Invalid doc store
  // version {}" for a version other than 1 to 3; "unknown compressor id {}".
  static std::expected<DocStoreFooter, IoError> decode(std::span<const std::uint8_t> bytes);
};

}  // namespace textrix
