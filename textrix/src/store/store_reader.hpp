// `StoreReader`: read access to one store file (see doc/store_format.md): the stored bytes of a
// document by id, the decoded document, an in-order walk over the alive documents (for merges),
// and the raw material for stacking a store into another (blocks area, checkpoints, compressor).
//
// Reading a document finds its block through the skip index, decompresses the whole block (or
// takes it from the block cache) and cuts the document out with the block's offset table.
//
// Ownership and threads: a reader is immutable after `open` except for its block cache and
// counters, which are thread-safe; copies share everything, so a reader is shared by all search
// threads by copying it. Returned documents share their block's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "textrix/common/io_error.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"
#include "textrix/ownedbytes/read_only_bit_set.hpp"
#include "textrix/src/schema/default_document.hpp"
#include "textrix/src/store/index/skip_index.hpp"
#include "textrix/src/store/store_compressor.hpp"

namespace textrix {

class BlockCache;
class RawDocIterator;

// Sizes reported for a store component's space usage.
struct StoreSpaceUsage {
  std::uint64_t data_bytes = 0;        // the blocks area
  std::uint64_t skip_index_bytes = 0;  // the skip index
};

struct BlockCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;       // every block (or kept piece) decompression, also without a cache
  std::size_t cached_blocks = 0;  // blocks and pieces in the reader's cache, of every reader sharing it
};

class StoreReader {
 public:
  // Opens a store file (without the engine footer, which the directory strips) and keeps up to
  // `cache_blocks` decompressed blocks (0: none). Errors (I/O):
  //   UnexpectedEof "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len={})."
  //   InvalidData   "Invalid doc store version {}", "unknown compressor id {}", an index offset
  //                 beyond the file, or a malformed skip index; a read failure of the file.
  static std::expected<StoreReader, IoError> open(const FileSlice& file, std::size_t cache_blocks);
  // The same with `cache` (none when null), which other readers may share: the readers of one
  // index's segments keep their blocks in one cache bounded in bytes.
  static std::expected<StoreReader, IoError> open(const FileSlice& file, std::shared_ptr<BlockCache> cache);

  // The stored bytes of document `doc`. Errors: InvalidArgument "Failed to lookup Doc #{}." for an
  // id beyond the last block; IoError for a block that cannot be read or decompressed, or whose
  // offset table is damaged; InternalError "Attempted to read doc from wrong block" when the skip
  // index points at a block that ends before the document.
  TextrixResult<OwnedBytes> read_document_bytes(std::uint32_t doc) const;

  // The first bytes of a text field of document `doc`, for a reader that wants only the start of a
  // long text: at least `want` bytes of it (all of it when shorter), cut at a character boundary,
  // and the text's whole length. Only as much of the block is read and decompressed as the
  // document's start and these bytes need, so a multi-megabyte page costs what its first `want`
  // bytes cost; with a cache, the pieces of a pieced block that hold them are decoded whole and
  // kept (not the block), so that the text's next head or window decodes them no more. A text the
  // field does not hold (another type, or the field absent) comes back empty with length 0; bytes
  // that are not UTF-8 are refused as the document read refuses them. Errors as `get`.
  struct TextPrefix {
    OwnedBytes bytes;
    std::uint64_t full_len = 0;
  };
  TextrixResult<TextPrefix> read_text_prefix(std::uint32_t doc, std::uint32_t field, std::size_t want) const;

  // The bytes of a text field of document `doc` around the token at `position`, for a reader
  // that wants only a window of a long text: from `before` bytes before the text map's mark at or
  // before the position to `after` bytes past the mark after the next (or to the text's end),
  // cut to whole characters; `start` is the offset of its first byte in the text. Only the pieces
  // of the block that hold the document's start and the window are decoded, kept whole in the
  // block cache as for a head (a later window in them decodes nothing). Nothing when the
  // text has no map (a short text, a store written before format 3, a field absent): the caller
  // then reads from the head. Errors as `read_text_prefix`.
  struct TextWindow {
    OwnedBytes bytes;
    std::uint64_t start = 0;
    std::uint64_t full_len = 0;
  };
  TextrixResult<std::optional<TextWindow>> read_text_near(std::uint32_t doc, std::uint32_t field,
                                                          std::uint32_t position, std::size_t before,
                                                          std::size_t after) const;

  // The decoded document; the store's format version decides how dates are read. Errors as
  // `read_document_bytes`, and DeserializeError when the bytes cannot be decoded.
  TextrixResult<DefaultDocument> get(std::uint32_t doc) const;

  // The alive documents in id order (all documents without `alive`). `alive` is borrowed and must
  // outlive the iterator.
  RawDocIterator raw_documents(const AliveBitSet* alive = nullptr) const;

  // The checkpoints of the store's blocks, in order.
  LayerCursor block_checkpoints() const;
  // The whole blocks area, as stored (used to stack this store into another).
  std::expected<OwnedBytes, IoError> block_data() const;

  // The decompressed block of a bottom-layer checkpoint, through the cache.
  std::expected<OwnedBytes, IoError> read_block(const BlockCheckpoint& checkpoint) const;

  StoreCompressor compressor() const;
  std::uint32_t version() const;
  StoreSpaceUsage space_usage() const;
  BlockCacheStats cache_stats() const;
  const SkipIndex& skip_index() const;

  struct Rep;

 private:
  explicit StoreReader(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<Rep> rep_;
};

// The byte range [start, end) of the document at `position` (its id minus the block's first id)
// inside a decompressed block. Errors: IoError InvalidData for a block shorter than 4 bytes, a
// count that does not fit, or offsets out of order; InternalError "Attempted to read doc from
// wrong block" for position > count; IoError UnexpectedEof "failed to fill whole buffer" for
// position == count.
TextrixResult<std::pair<std::size_t, std::size_t>> block_read_index(const OwnedBytes& block,
                                                                    std::uint32_t position);

// In-order walk over a store's alive documents; each item is the document's bytes or the error
// met reading its block (an unreadable block turns each of its documents into an error item and
// the walk goes on with the next block). Holds a copy of its reader.
class RawDocIterator {
 public:
  RawDocIterator(StoreReader reader, const AliveBitSet* alive);

  // The next alive document; nothing at the end.
  std::optional<TextrixResult<OwnedBytes>> next();

  // One past the last document id of the store.
  std::uint32_t num_docs() const { return num_docs_; }

 private:
  void load_block();

  StoreReader reader_;
  const AliveBitSet* alive_;
  std::uint32_t num_docs_ = 0;
  std::uint32_t next_doc_ = 0;
  LayerCursor checkpoints_;
  std::optional<BlockCheckpoint> current_;
  std::optional<std::expected<OwnedBytes, IoError>> block_;  // nothing: no checkpoint
  std::uint32_t position_ = 0;
};

}  // namespace textrix
