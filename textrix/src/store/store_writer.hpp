// `StoreWriter`: writes the document store of one segment (see doc/store_format.md). Documents
// arrive in id order and are packed into blocks of roughly `block_bytes` uncompressed bytes; each
// finished block is compressed and written, on the caller's thread or on the dedicated
// "docstore-compressor-thread". Closing writes the skip index over the blocks, the 28-byte store
// footer and terminates the output, which appends the engine footer.
//
// Calling order: `create`, any mix of the three append operations, then exactly one `close`.
// The n-th document appended (stacked documents included) gets id n, from 0. Owned by one
// thread at a time.
//
// Errors are I/O errors. In dedicated mode an error of the thread surfaces at the next block sent
// or at `close`; once the thread has ended, later calls report "Thread already joined.".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/src/directory/directory_writer.hpp"
#include "textrix/src/schema/default_document.hpp"
#include "textrix/src/schema/document_serializer.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/store/doc_store_settings.hpp"
#include "textrix/src/store/store_compressor.hpp"
#include "textrix/src/store/store_reader.hpp"

namespace textrix {

class BlockCompressor;

class StoreWriter {
 public:
  // `output` is the store component's writer. Errors: a compressor thread that cannot be spawned.
  // A block past kPiecedBlockBytes is compressed in pieces of `piece_bytes` (0: one unit).
  static std::expected<StoreWriter, IoError> create(DirectoryWriter output, StoreCompressor compressor,
                                                    std::size_t block_bytes, bool dedicated_thread,
                                                    std::size_t piece_bytes = kDefaultPieceBytes);
  StoreWriter(StoreWriter&&) noexcept;
  StoreWriter& operator=(StoreWriter&&) noexcept;
  ~StoreWriter();

  // Appends the stored values of `document` in the binary document form. A document that cannot
  // be serialized (a custom value) fails and leaves the store as it was. A `map` is written before
  // its field's text (see serialize_document).
  std::expected<void, IoError> append_document(const DefaultDocument& document, const Schema& schema,
                                               const TextMap* map = nullptr);
  // Appends one document already in stored form (taken from another store).
  std::expected<void, IoError> append_document_bytes(std::span<const std::uint8_t> document);
  // Ends the current block, then appends every block of `reader` unchanged. The caller stacks
  // only a store whose compressor equals this writer's. Errors: InvalidData when the reader's
  // checkpoints do not tile its blocks (a damaged file).
  std::expected<void, IoError> stack(StoreReader reader);

  StoreCompressor compressor() const { return compressor_; }
  // Bytes this writer holds in memory: the current block and the finished blocks still waiting
  // for the compressor thread. Read by the owning thread (the waiting part is an atomic count).
  std::size_t mem_usage() const;
  // Documents appended so far (stacked ones included).
  std::uint32_t num_docs() const { return num_docs_; }

  // Writes the rest of the file and terminates the output. Consumes the writer.
  std::expected<void, IoError> close() &&;

 private:
  StoreWriter(StoreCompressor compressor, std::size_t block_bytes, std::unique_ptr<BlockCompressor> blocks);

  std::expected<void, IoError> begin_document(std::size_t document_bytes);
  std::expected<void, IoError> check_flush();
  std::expected<void, IoError> send_current_block();
  // An empty block with room for a usual block; a huge one just sent is not kept.
  void reset_block();

  StoreCompressor compressor_;
  std::size_t block_bytes_;
  std::uint32_t num_docs_ = 0;
  ByteBuffer block_;                    // the documents of the current block
  std::vector<std::uint32_t> offsets_;  // where each document of the current block begins
  std::unique_ptr<BlockCompressor> blocks_;
};

}  // namespace textrix
