// The caps that every reader puts on outside input. A document is data from anywhere: its headers
// may lie, and a few kilobytes of deflate or of nested forms can ask for gigabytes or endless work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vandrelle::extract {

// One ZIP entry is decompressed to at most this many bytes, whatever its header declares; a longer
// entry is an error (a bomb, or a part no reader needs whole).
inline constexpr std::size_t kMaxZipEntryBytes = std::size_t{256} << 20;
// A buffer is reserved from the declared size, but never more than this at first, so a false size
// cannot force a large allocation.
inline constexpr std::size_t kMaxZipReserveBytes = std::size_t{4} << 20;
// One file's text is cut here (at a character boundary): the index stores text, not archives.
inline constexpr std::size_t kMaxTextBytes = std::size_t{256} << 20;
// A picture file handed to recognition is read whole, up to this size: larger than any picture of
// at most 64 megapixels needs, even uncompressed at 16 bits per sample with alpha.
inline constexpr std::size_t kMaxPictureFileBytes = std::size_t{512} << 20;
// Decoded pictures above this many pixels are not decoded for recognition: their headers may
// declare a raster of gigabytes behind a few kilobytes of data.
inline constexpr std::uint64_t kMaxPicturePixels = std::uint64_t{64} << 20;
// Form XObjects may paint form XObjects; a cycle or a deep chain stops here.
inline constexpr int kMaxFormDepth = 16;

}  // namespace vandrelle::extract
