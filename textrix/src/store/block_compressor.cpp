#include "textrix/src/store/block_compressor.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <lz4.h>
#include <pthread.h>

#include "textrix/common/vint.hpp"
#include "textrix/src/store/doc_store_footer.hpp"
#include "textrix/src/store/doc_store_settings.hpp"
#include "textrix/src/store/index/skip_index_builder.hpp"
#include "textrix/src/store/messages.hpp"

namespace textrix {

namespace {

std::unexpected<IoError> other(std::string_view message) {
  return std::unexpected(IoError::custom(IoErrorKind::Other, std::string(message)));
}
std::unexpected<IoError> invalid(std::string message) {
  return std::unexpected(IoError::custom(IoErrorKind::InvalidData, std::move(message)));
}

// The compressed buffer kept from block to block; a larger one is given back after its block.
constexpr std::size_t kKeptScratchBytes = std::size_t{1} << 20;

// Everything on the compressing side: the output and the skip index being built.
struct CompressingState {
  CompressingState(StoreCompressor c, DirectoryWriter out, std::size_t piece)
      : compressor(c), output(std::move(out)), piece_bytes(piece) {}

  StoreCompressor compressor;
  DirectoryWriter output;
  std::uint64_t written_bytes = 0;   // bytes written to `output` so far
  std::uint32_t next_block_doc = 0;  // id of the first document of the next block
  SkipIndexBuilder skip_index;
  ByteBuffer scratch;           // the compressed block, reused from block to block unless it grew huge
  std::size_t piece_bytes = 0;  // of a pieced block; 0: every block is one unit

  std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) {
    if (auto r = output.write(bytes); !r) return r;
    written_bytes += bytes.size();
    return {};
  }

  void register_checkpoint(const BlockCheckpoint& checkpoint) {
    skip_index.insert(checkpoint);
    next_block_doc = checkpoint.doc_end;
  }

  std::expected<void, IoError> compress_block_and_write(std::span<const std::uint8_t> block,
                                                        std::uint32_t num_docs) {
    scratch.clear();
    if (compressor == StoreCompressor::None) {
      scratch.assign(block.begin(), block.end());
    } else {
      if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
        return invalid(fmt::format("block of {} bytes is too large for lz4", block.size()));
      }
      if (piece_bytes > 0 && block.size() > kPiecedBlockBytes)
        return compress_pieced_and_write(block, num_docs);
      const int bound = LZ4_compressBound(static_cast<int>(block.size()));
      scratch.resize(4 + static_cast<std::size_t>(bound));
      const auto len = static_cast<std::uint32_t>(block.size());
      for (int i = 0; i < 4; ++i)
        scratch[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
      const int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                         reinterpret_cast<char*>(scratch.data() + 4),
                                         static_cast<int>(block.size()), bound);
      if (n <= 0) return invalid("lz4 compression failed");
      scratch.resize(4 + static_cast<std::size_t>(n));
    }
    const std::uint64_t byte_start = written_bytes;
    if (auto r = write(scratch); !r) return r;
    register_checkpoint({next_block_doc, next_block_doc + num_docs, byte_start, written_bytes});
    // A giant document's compressed form is not kept for the blocks after it.
    if (scratch.capacity() > kKeptScratchBytes) ByteBuffer().swap(scratch);
    return {};
  }

  // A large block as independent lz4 pieces (store format 3): the length with kPiecedFlag set,
  // the piece size, the piece count and each piece's end (from the first piece's start), all
  // u32 LE, then the pieces, each a plain lz4 block of `piece_bytes` bytes (the last shorter).
  std::expected<void, IoError> compress_pieced_and_write(std::span<const std::uint8_t> block,
                                                         std::uint32_t num_docs) {
    const std::size_t count = (block.size() + piece_bytes - 1) / piece_bytes;
    const std::size_t header = 12 + 4 * count;
    const int bound = LZ4_compressBound(static_cast<int>(std::min(piece_bytes, block.size())));
    scratch.resize(header + count * static_cast<std::size_t>(bound));
    const auto put = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i)
        scratch[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(0, kPiecedFlag | static_cast<std::uint32_t>(block.size()));
    put(4, static_cast<std::uint32_t>(piece_bytes));
    put(8, static_cast<std::uint32_t>(count));
    std::size_t end = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t from = k * piece_bytes, len = std::min(piece_bytes, block.size() - from);
      const int n = LZ4_compress_default(reinterpret_cast<const char*>(block.data() + from),
                                         reinterpret_cast<char*>(scratch.data() + header + end),
                                         static_cast<int>(len), bound);
      if (n <= 0) return invalid("lz4 compression failed");
      end += static_cast<std::size_t>(n);
      put(12 + 4 * k, static_cast<std::uint32_t>(end));
    }
    scratch.resize(header + end);
    const std::uint64_t byte_start = written_bytes;
    if (auto r = write(scratch); !r) return r;
    register_checkpoint({next_block_doc, next_block_doc + num_docs, byte_start, written_bytes});
    if (scratch.capacity() > kKeptScratchBytes) ByteBuffer().swap(scratch);
    return {};
  }

  std::expected<void, IoError> stack(const StoreReader& reader) {
    const std::uint32_t doc_shift = next_block_doc;
    const std::uint64_t byte_shift = written_bytes;
    auto data = reader.block_data();
    if (!data) return std::unexpected(data.error());
    // The checkpoints come from a file: check that they tile the blocks area from its start
    // before relaying them, so a damaged store is refused instead of corrupting this one.
    std::vector<BlockCheckpoint> shifted;
    BlockCheckpoint prev{0, 0, 0, 0};
    LayerCursor cursor = reader.block_checkpoints();
    while (auto cp = cursor.next()) {
      if (!cp->follows(prev) || cp->doc_end <= cp->doc_start ||
          cp->doc_end > std::numeric_limits<std::uint32_t>::max() - doc_shift) {
        return invalid("stacked doc store has checkpoints that do not follow one another, data corruption");
      }
      prev = *cp;
      shifted.push_back({cp->doc_start + doc_shift, cp->doc_end + doc_shift, cp->byte_start + byte_shift,
                         cp->byte_end + byte_shift});
    }
    if (prev.byte_end != data->len()) {
      return invalid("stacked doc store checkpoints do not cover its blocks, data corruption");
    }
    if (auto r = write(data->as_slice()); !r) return r;
    for (const BlockCheckpoint& cp : shifted) register_checkpoint(cp);
    return {};
  }

  std::expected<void, IoError> close() {
    const std::uint64_t index_offset = written_bytes;
    std::vector<std::uint8_t> tail;
    skip_index.write(tail);
    const DocStoreFooter footer{kDocStoreVersion, index_offset, compressor};
    const auto footer_bytes = footer.encode();
    tail.insert(tail.end(), footer_bytes.begin(), footer_bytes.end());
    if (auto r = write(tail); !r) return r;
    if (auto r = output.flush(); !r) return r;
    return output.terminate();
  }
};

struct CompressBlock {
  ByteBuffer block;
  std::uint32_t num_docs = 0;
};
struct Stack {
  StoreReader reader;
};
using CompressorMessage = std::variant<CompressBlock, Stack>;

// A channel of at most `kCapacity` messages between one sender and one receiver; either side can
// hang up, which wakes the other. It also holds at most `kMaxBytes` of blocks not yet written
// (queued or being compressed), unless a single block is larger: that one passes alone. A giant
// document's block and its compressed copy then never wait beside the next giant document's.
class Channel {
 public:
  static constexpr std::size_t kCapacity = 3;
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

  // Waits while the channel is full. False when the receiver has hung up (`message` is then left
  // as it was); on success the message, of `bytes` block bytes, is moved into the channel.
  bool send(CompressorMessage& message, std::size_t bytes) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] {
      return (queue_.size() < kCapacity && (bytes_ == 0 || bytes_ + bytes <= kMaxBytes)) || receiver_gone_;
    });
    if (receiver_gone_) return false;
    bytes_ += bytes;
    queue_.push_back(std::move(message));
    not_empty_.notify_one();
    return true;
  }
  // Waits for a message and moves it into `out`; false once the sender has hung up and the
  // queue is drained.
  bool recv(CompressorMessage& out) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || sender_gone_; });
    if (queue_.empty()) return false;
    out = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return true;
  }
  // The receiver is done with `bytes` block bytes (written, or dropped).
  void release(std::size_t bytes) {
    std::lock_guard lock(mu_);
    bytes_ -= std::min(bytes, bytes_);
    not_full_.notify_one();
  }
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
    not_empty_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    queue_.clear();  // releases queued blocks and stacked readers with the thread
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<CompressorMessage> queue_;  // GUARDED_BY(mu_)
  std::size_t bytes_ = 0;                // GUARDED_BY(mu_): block bytes sent and not released
  bool sender_gone_ = false;             // GUARDED_BY(mu_)
  bool receiver_gone_ = false;           // GUARDED_BY(mu_)
};

// What the thread leaves behind; read only after joining it.
struct ThreadOutcome {
  std::expected<void, IoError> result;
  bool panicked = false;
};

void name_this_thread() {
  // Linux keeps 15 bytes of a thread name; the rest is cut on purpose.
  char name[16] = {};
  const std::string_view full = store_messages::kCompressorThreadName;
  full.copy(name, sizeof(name) - 1);
  pthread_setname_np(pthread_self(), name);
}

void compressor_loop(std::unique_ptr<CompressingState> state, Channel& channel, ThreadOutcome& outcome,
                     std::atomic<std::size_t>& queued) {
  name_this_thread();
  try {
    CompressorMessage message;
    for (;;) {
      if (!channel.recv(message)) {
        outcome.result = state->close();
        break;
      }
      std::expected<void, IoError> r;
      if (auto* block = std::get_if<CompressBlock>(&message)) {
        r = state->compress_block_and_write(block->block, block->num_docs);
        const std::size_t bytes = block->block.size();
        message = CompressBlock{};  // gives the block back now, not when the next one arrives
        queued.fetch_sub(bytes, std::memory_order_relaxed);
        channel.release(bytes);
      } else {
        r = state->stack(std::get<Stack>(message).reader);
        message = CompressBlock{};  // releases the stacked reader now
      }
      if (!r) {
        // The first error ends the thread without a skip index or footer.
        outcome.result = std::unexpected(r.error());
        break;
      }
    }
  } catch (...) {
    outcome.panicked = true;
  }
  channel.close_receiver();
}

}  // namespace

struct BlockCompressor::Rep {
  // Same-thread mode.
  std::unique_ptr<CompressingState> state;
  // Dedicated mode. The channel and outcome outlive the thread: the Rep joins before dying.
  std::unique_ptr<Channel> channel;
  std::unique_ptr<ThreadOutcome> outcome;
  // Bytes of the blocks sent and not yet written; outlives the thread like the channel.
  std::unique_ptr<std::atomic<std::size_t>> queued = std::make_unique<std::atomic<std::size_t>>(0);
  std::thread thread;
  bool joined = false;  // the join handle has been taken

  ~Rep() {
    if (thread.joinable()) {
      channel->close_sender();
      thread.join();
    }
  }

  std::expected<void, IoError> harvest() {
    if (joined || !thread.joinable()) return other(store_messages::kThreadAlreadyJoined);
    joined = true;
    thread.join();
    if (outcome->panicked) return other(store_messages::kThreadPanicked);
    return outcome->result;
  }

  std::expected<void, IoError> send(CompressorMessage& message, std::size_t bytes) {
    if (!joined && channel->send(message, bytes)) return {};
    // The thread has ended (or was collected already): report why.
    auto r = harvest();
    if (r) return other(store_messages::kUnidentifiedError);
    return r;
  }
};

BlockCompressor::BlockCompressor(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
BlockCompressor::BlockCompressor(BlockCompressor&&) noexcept = default;
BlockCompressor& BlockCompressor::operator=(BlockCompressor&&) noexcept = default;
BlockCompressor::~BlockCompressor() = default;

std::expected<BlockCompressor, IoError> BlockCompressor::create(DirectoryWriter output,
                                                                StoreCompressor compressor,
                                                                bool dedicated_thread,
                                                                std::size_t piece_bytes) {
  auto state = std::make_unique<CompressingState>(compressor, std::move(output), piece_bytes);
  auto rep = std::make_unique<Rep>();
  if (!dedicated_thread) {
    rep->state = std::move(state);
    return BlockCompressor(std::move(rep));
  }
  rep->channel = std::make_unique<Channel>();
  rep->outcome = std::make_unique<ThreadOutcome>();
  try {
    rep->thread = std::thread(compressor_loop, std::move(state), std::ref(*rep->channel),
                              std::ref(*rep->outcome), std::ref(*rep->queued));
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::from_errno(e.code().value()));
  }
  return BlockCompressor(std::move(rep));
}

std::expected<void, IoError> BlockCompressor::compress_block(ByteBuffer& block, std::uint32_t num_docs) {
  if (rep_->state) return rep_->state->compress_block_and_write(block, num_docs);
  // The buffer itself goes to the thread: a copy would double a giant document's block.
  const std::size_t bytes = block.size();
  CompressorMessage message = CompressBlock{std::move(block), num_docs};
  rep_->queued->fetch_add(bytes, std::memory_order_relaxed);
  auto sent = rep_->send(message, bytes);
  if (!sent) {
    rep_->queued->fetch_sub(bytes, std::memory_order_relaxed);
    block = std::move(std::get<CompressBlock>(message).block);
  }
  return sent;
}

std::size_t BlockCompressor::queued_bytes() const {
  return rep_->queued ? rep_->queued->load(std::memory_order_relaxed) : 0;
}

std::expected<void, IoError> BlockCompressor::stack(StoreReader reader) {
  if (rep_->state) return rep_->state->stack(reader);
  CompressorMessage message = Stack{std::move(reader)};
  return rep_->send(message, 0);
}

std::expected<void, IoError> BlockCompressor::close() {
  if (rep_->state) {
    auto r = rep_->state->close();
    rep_->state.reset();
    return r;
  }
  rep_->channel->close_sender();
  return rep_->harvest();
}

}  // namespace textrix
