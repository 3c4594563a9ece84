// `DocStoreSettings`: the document-store members of the index settings that reach a store
// writer. The defaults are those of an index whose meta file does not name them.
#pragma once

#include <cstddef>

#include "textrix/src/store/store_compressor.hpp"

namespace textrix {

// Target size of an uncompressed block when the settings do not name one.
inline constexpr std::size_t kDefaultDocStoreBlockBytes = 16384;
// The temporary store of a segment that will be re-sorted: uncompressed blocks of this size, so
// the re-sort's random reads cost no decompression.
inline constexpr std::size_t kTempStoreBlockBytes = 16000;

// A compressed block larger than this is written as independent pieces of kDefaultPieceBytes
// (store format 3), so that a reader can decode a range of a large document without its start.
inline constexpr std::size_t kPiecedBlockBytes = 64 * 1024;
inline constexpr std::size_t kDefaultPieceBytes = 64 * 1024;
// A stored text at least this long (its block is pieced) gets a text map, a mark every
// kTextMapStepBytes of it, so that the bytes near a token position are found without reading the
// text before them.
inline constexpr std::size_t kTextMapMinBytes = kPiecedBlockBytes;
inline constexpr std::size_t kTextMapStepBytes = 4 * 1024;

struct DocStoreSettings {
  StoreCompressor compressor = StoreCompressor::Lz4;     // `docstore_compression`
  std::size_t block_bytes = kDefaultDocStoreBlockBytes;  // `docstore_blocksize`
  bool dedicated_thread = true;                          // `docstore_compress_dedicated_thread`
  // Not in the meta file: 0 writes every block as one compressed unit and no text maps, as
  // stores before format 3 were written (their readers' form).
  std::size_t piece_bytes = kDefaultPieceBytes;
};

}  // namespace textrix
