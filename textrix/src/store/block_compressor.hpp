// `BlockCompressor`: the compressing half of a store writer. It compresses finished blocks,
// writes them, records their checkpoints in the skip index builder and, when closed, writes the
// skip index, the store footer and terminates the output (which appends the engine footer).
//
// Two modes. Same thread: the work runs inside each call. Dedicated thread: a thread named
// "docstore-compressor-thread" owns the compressing state and receives finished blocks over a
// channel that holds at most 3 messages (a sender blocks while it is full, which bounds the memory
// held by finished blocks). The thread's first error ends it; the error reaches the owner at its
// next send or at `close`.
//
// Owned by one thread at a time. Private to the store module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "textrix/common/byte_buffer.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/src/directory/directory_writer.hpp"
#include "textrix/src/store/store_compressor.hpp"
#include "textrix/src/store/store_reader.hpp"

namespace textrix {

class BlockCompressor {
 public:
  // Errors: the I/O error of a thread that could not be spawned (no compressor exists then).
  // Blocks past kPiecedBlockBytes are written as pieces of `piece_bytes` (0: never).
  static std::expected<BlockCompressor, IoError> create(DirectoryWriter output, StoreCompressor compressor,
                                                        bool dedicated_thread, std::size_t piece_bytes);
  BlockCompressor(BlockCompressor&&) noexcept;
  BlockCompressor& operator=(BlockCompressor&&) noexcept;
  // Without `close`, a dedicated thread is told to finish (it then closes the file as `close`
  // would) and is waited for.
  ~BlockCompressor();

  // Hands over a finished block (documents, offsets, count) of `num_docs` >= 1 documents. In
  // dedicated mode the thread takes the buffer itself (`block` is left empty, with no room); on
  // the calling thread, or when the send fails, `block` is left as it was.
  std::expected<void, IoError> compress_block(ByteBuffer& block, std::uint32_t num_docs);
  // Bytes of the blocks handed to the thread and not yet written (0 in same-thread mode). Any
  // thread may read it.
  std::size_t queued_bytes() const;
  // Appends every block of `reader` unchanged after the blocks so far.
  std::expected<void, IoError> stack(StoreReader reader);
  // Writes the rest of the file and terminates it; in dedicated mode, ends and joins the thread.
  // Errors: the first I/O error met; "Thread already joined." when a failed send already
  // collected the thread; "Compressing thread panicked." when the thread died of an exception.
  std::expected<void, IoError> close();

  struct Rep;

 private:
  explicit BlockCompressor(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

}  // namespace textrix
