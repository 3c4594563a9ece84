#include "textrix/src/store/store_writer.hpp"

#include <algorithm>
#include <limits>

#include "textrix/common/panic.hpp"
#include "textrix/src/schema/document_serializer.hpp"
#include "textrix/src/store/block_compressor.hpp"

namespace textrix {

namespace {

constexpr std::uint64_t kMaxBlockBytes = std::numeric_limits<std::uint32_t>::max();
// The room a fresh block starts with, past which a block's buffer is given back once sent: a
// usual block fits, and one giant document does not keep its megabytes for the segment's life.
constexpr std::size_t kKeptBlockBytes = std::size_t{1} << 20;

template <class Bytes>
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

StoreWriter::StoreWriter(StoreCompressor compressor, std::size_t block_bytes,
                         std::unique_ptr<BlockCompressor> blocks)
    : compressor_(compressor), block_bytes_(block_bytes), blocks_(std::move(blocks)) {
  reset_block();
}
StoreWriter::StoreWriter(StoreWriter&&) noexcept = default;
StoreWriter& StoreWriter::operator=(StoreWriter&&) noexcept = default;
StoreWriter::~StoreWriter() = default;

std::expected<StoreWriter, IoError> StoreWriter::create(DirectoryWriter output, StoreCompressor compressor,
                                                        std::size_t block_bytes, bool dedicated_thread,
                                                        std::size_t piece_bytes) {
  auto blocks = BlockCompressor::create(std::move(output), compressor, dedicated_thread, piece_bytes);
  if (!blocks) return std::unexpected(blocks.error());
  return StoreWriter(compressor, block_bytes, std::make_unique<BlockCompressor>(*std::move(blocks)));
}

std::expected<void, IoError> StoreWriter::begin_document(std::size_t document_bytes) {
  if (!blocks_) panic("StoreWriter used after close");
  // Offsets inside a block are u32. With a block size near 4 GiB a block could outgrow them, so
  // it is ended early rather than written with offsets that wrap.
  const std::uint64_t after = block_.size() + document_bytes + 4 * (offsets_.size() + 2);
  if (after > kMaxBlockBytes) {
    if (auto r = send_current_block(); !r) return r;
    if (document_bytes + 8 > kMaxBlockBytes) {
      return std::unexpected(
          IoError::custom(IoErrorKind::InvalidInput, "document too large for a doc store block"));
    }
  }
  offsets_.push_back(static_cast<std::uint32_t>(block_.size()));
  return {};
}

std::expected<void, IoError> StoreWriter::append_document(const DefaultDocument& document,
                                                          const Schema& schema, const TextMap* map) {
  if (auto r = begin_document(0); !r) return r;
  const std::size_t before = block_.size();
  // Room for the document and the block's trailer in one step when it does not fit: a large
  // document is then copied once, instead of through doublings that leave twice its size behind.
  const std::size_t need =
      before + document.node_data().size() + 16 * document.len() + 16 + 4 * (offsets_.size() + 1);
  if (need > block_.capacity()) block_.reserve(std::max(need, 2 * block_.capacity()));
  if (auto r = serialize_document(document, schema, block_, map); !r) {
    // A failed document must not leave half its bytes in the block.
    block_.resize(before);
    offsets_.pop_back();
    return r;
  }
  if (block_.size() > kMaxBlockBytes) {
    block_.resize(before);
    offsets_.pop_back();
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, "document too large for a doc store block"));
  }
  ++num_docs_;
  return check_flush();
}

std::expected<void, IoError> StoreWriter::append_document_bytes(std::span<const std::uint8_t> document) {
  if (auto r = begin_document(document.size()); !r) return r;
  const std::size_t need = block_.size() + document.size() + 4 * (offsets_.size() + 1);
  if (need > block_.capacity()) block_.reserve(std::max(need, 2 * block_.capacity()));
  block_.insert(block_.end(), document.begin(), document.end());
  ++num_docs_;
  return check_flush();
}

std::expected<void, IoError> StoreWriter::check_flush() {
  // 8 bytes per document are counted although an offset takes 4: the rule is part of the format's
  // block boundaries, which merges and tests rely on. The document that crosses the limit stays
  // in the block it ends, however large it is.
  if (block_bytes_ < block_.size() + 8 * offsets_.size()) return send_current_block();
  return {};
}

std::expected<void, IoError> StoreWriter::send_current_block() {
  if (block_.empty()) return {};
  const std::size_t documents_end = block_.size();
  for (const std::uint32_t offset : offsets_) put_u32(block_, offset);
  put_u32(block_, static_cast<std::uint32_t>(offsets_.size()));
  if (auto r = blocks_->compress_block(block_, static_cast<std::uint32_t>(offsets_.size())); !r) {
    block_.resize(documents_end);  // a failure changes nothing
    return r;
  }
  reset_block();
  offsets_.clear();
  return {};
}

void StoreWriter::reset_block() {
  // The compressor thread may have taken the buffer itself (then it is empty with no room).
  if (block_.capacity() > kKeptBlockBytes) ByteBuffer().swap(block_);
  block_.clear();
  const std::size_t room = std::min(block_bytes_ + block_bytes_ / 8 + 64, kKeptBlockBytes);
  if (block_.capacity() < room) block_.reserve(room);
}

std::size_t StoreWriter::mem_usage() const {
  return block_.capacity() + offsets_.capacity() * sizeof(std::uint32_t) +
         (blocks_ ? blocks_->queued_bytes() : 0);
}

std::expected<void, IoError> StoreWriter::stack(StoreReader reader) {
  if (!blocks_) panic("StoreWriter used after close");
  if (auto r = send_current_block(); !r) return r;
  // The stacked documents get the ids after those written so far.
  std::uint32_t stacked = 0;
  LayerCursor cursor = reader.block_checkpoints();
  while (auto cp = cursor.next()) stacked = cp->doc_end;
  if (auto r = blocks_->stack(std::move(reader)); !r) return r;
  num_docs_ += stacked;
  return {};
}

std::expected<void, IoError> StoreWriter::close() && {
  if (!blocks_) panic("StoreWriter used after close");
  if (auto r = send_current_block(); !r) return r;
  auto blocks = std::move(blocks_);
  return blocks->close();
}

}  // namespace textrix
