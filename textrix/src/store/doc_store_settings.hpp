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

struct DocStoreSettings {
  StoreCompressor compressor = StoreCompressor::Lz4;     // `docstore_compression`
  std::size_t block_bytes = kDefaultDocStoreBlockBytes;  // `docstore_blocksize`
  bool dedicated_thread = true;                          // `docstore_compress_dedicated_thread`
};

}  // namespace textrix
