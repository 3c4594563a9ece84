#include "textrix/src/store/store_reader.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <lz4.h>

#include "textrix/common/debug_text.hpp"
#include "textrix/common/vint.hpp"
#include "textrix/src/schema/document_serializer.hpp"
#include "textrix/src/schema/value_format.hpp"
#include "textrix/src/store/block_cache.hpp"
#include "textrix/src/store/doc_store_footer.hpp"
#include "textrix/src/store/messages.hpp"

namespace textrix {

struct StoreReader::Rep {
  StoreCompressor compressor = StoreCompressor::None;
  std::uint32_t version = kDocStoreVersion;
  FileSlice data;
  SkipIndex skip_index;
  std::uint64_t skip_index_bytes = 0;
  std::shared_ptr<BlockCache> cache;  // null when opened without one; may be shared
  std::uint64_t cache_store = 0;      // this reader's keys in `cache`
  BlockKey key(std::uint64_t byte_start, std::uint64_t piece = 0) const {
    return {cache_store, byte_start, piece};
  }
  // Counted also through the const reads of a block's pieces.
  mutable std::atomic<std::uint64_t> hits{0};
  mutable std::atomic<std::uint64_t> misses{0};
};

namespace {

std::unexpected<IoError> invalid(std::string message) {
  return std::unexpected(IoError::custom(IoErrorKind::InvalidData, std::move(message)));
}

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// LZ4 cannot expand a byte of input into more than 255 bytes of output; a block announcing more
// is damaged, and refusing it here keeps a bad length from allocating gigabytes.
constexpr std::uint64_t kMaxLz4Ratio = 255;

std::expected<OwnedBytes, IoError> decompress_lz4(const OwnedBytes& raw) {
  if (raw.len() < 4) return invalid("lz4 block is shorter than its 4-byte length");
  const std::uint64_t announced = read_u32_le(raw.data());
  const std::uint64_t payload = raw.len() - 4;
  if (announced > payload * kMaxLz4Ratio + 16 || announced > INT_MAX || payload > INT_MAX) {
    return invalid(fmt::format("lz4 block announces {} bytes, more than its {} compressed bytes can hold",
                               announced, payload));
  }
  // Not zero-filled: the decoder writes every byte it reports, and fewer is refused below.
  const auto size = static_cast<std::size_t>(announced);
  std::shared_ptr<std::uint8_t[]> out = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  const int n =
      LZ4_decompress_safe(reinterpret_cast<const char*>(raw.data() + 4), reinterpret_cast<char*>(out.get()),
                          static_cast<int>(payload), static_cast<int>(announced));
  if (n < 0) return invalid(fmt::format("malformed lz4 block (decoder stopped at input byte {})", -(n + 1)));
  if (static_cast<std::uint64_t>(n) < announced)
    return invalid(std::string(store_messages::kNotCompletelyDecompressed));
  const std::span<const std::uint8_t> bytes(out.get(), size);
  return OwnedBytes(std::shared_ptr<const void>(std::move(out)), bytes);
}

// The first `target` bytes of an lz4 block (whose announced length the caller has checked).
std::expected<OwnedBytes, IoError> decompress_lz4_prefix(const OwnedBytes& raw, std::size_t target) {
  std::shared_ptr<std::uint8_t[]> out = std::make_shared_for_overwrite<std::uint8_t[]>(target);
  const int n = LZ4_decompress_safe_partial(
      reinterpret_cast<const char*>(raw.data() + 4), reinterpret_cast<char*>(out.get()),
      static_cast<int>(raw.len() - 4), static_cast<int>(target), static_cast<int>(target));
  if (n < 0) return invalid(fmt::format("malformed lz4 block (decoder stopped at input byte {})", -(n + 1)));
  if (static_cast<std::size_t>(n) < target)
    return invalid(std::string(store_messages::kNotCompletelyDecompressed));
  const std::span<const std::uint8_t> bytes(out.get(), target);
  return OwnedBytes(std::shared_ptr<const void>(std::move(out)), bytes);
}

// The header of a pieced block (format 3): its length, its pieces' size and where each piece's
// compressed bytes end, from the first piece's start.
struct PiecedHeader {
  std::uint64_t len = 0;
  std::uint64_t piece_bytes = 0;
  std::vector<std::uint32_t> ends;
  std::uint64_t pieces_start() const { return 12 + 4 * ends.size(); }
};

// The header of a block whose first bytes are `head` (at least its 12 fixed bytes, then as many
// of the ends as it holds); nothing when the block is one lz4 unit. Errors: a header that does
// not fit the block's `block_len` compressed bytes.
std::expected<std::optional<PiecedHeader>, IoError> pieced_header(std::span<const std::uint8_t> head,
                                                                  std::uint64_t block_len) {
  if (head.size() < 4 || (read_u32_le(head.data()) & kPiecedFlag) == 0) return std::nullopt;
  if (head.size() < 12) return invalid("pieced doc store block is shorter than its header");
  PiecedHeader h;
  h.len = read_u32_le(head.data()) & ~kPiecedFlag;
  h.piece_bytes = read_u32_le(head.data() + 4);
  const std::uint64_t count = read_u32_le(head.data() + 8);
  if (h.piece_bytes == 0 || count != (h.len + h.piece_bytes - 1) / h.piece_bytes ||
      12 + 4 * count > block_len || 12 + 4 * count > head.size())
    return invalid(
        fmt::format("pieced doc store block of {} bytes in {}-byte pieces has a bad header of {} pieces",
                    h.len, h.piece_bytes, count));
  h.ends.resize(static_cast<std::size_t>(count));
  std::uint32_t last = 0;
  for (std::size_t k = 0; k < h.ends.size(); ++k) {
    h.ends[k] = read_u32_le(head.data() + 12 + 4 * k);
    if (h.ends[k] < last || h.pieces_start() + h.ends[k] > block_len)
      return invalid("pieced doc store block has piece ends out of order");
    last = h.ends[k];
  }
  return h;
}

// Bytes [piece_start(from), to) of a pieced block's decompressed form, `from` and `to` within its
// length: only the pieces that hold them are read, and the last of them is decoded only up to
// `to` (a head of a few kilobytes costs its own bytes, not its whole piece). `read` gives the
// block's compressed bytes [a, b). The first byte returned is piece-aligned: *start is where it
// lies in the block; the last is byte `to - 1`.
template <class Read>
std::expected<OwnedBytes, IoError> decode_pieces(const PiecedHeader& h, std::uint64_t from, std::uint64_t to,
                                                 Read&& read, std::uint64_t* start) {
  to = std::min(to, h.len);
  const std::size_t first = static_cast<std::size_t>(std::min(from, h.len) / h.piece_bytes);
  const std::size_t last = to == 0 ? first : static_cast<std::size_t>((to - 1) / h.piece_bytes);
  *start = first * h.piece_bytes;
  const std::uint64_t out_end = to;
  if (first >= h.ends.size() || out_end <= *start) return OwnedBytes();
  const auto size = static_cast<std::size_t>(out_end - *start);
  std::shared_ptr<std::uint8_t[]> out = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  const std::uint64_t raw_from = h.pieces_start() + (first == 0 ? 0 : h.ends[first - 1]);
  auto raw = read(raw_from, h.pieces_start() + h.ends[last]);
  if (!raw) return std::unexpected(raw.error());
  std::size_t written = 0;
  for (std::size_t k = first; k <= last; ++k) {
    const std::uint64_t a = (k == 0 ? 0 : h.ends[k - 1]) + h.pieces_start() - raw_from;
    const std::uint64_t b = h.ends[k] + h.pieces_start() - raw_from;
    const auto whole = static_cast<int>(std::min<std::uint64_t>(h.piece_bytes, h.len - k * h.piece_bytes));
    const auto expect = static_cast<int>(std::min<std::uint64_t>(whole, out_end - k * h.piece_bytes));
    if (b > raw->len()) return invalid("pieced doc store block is shorter than its pieces");
    const auto* src = reinterpret_cast<const char*>(raw->data() + a);
    char* dst = reinterpret_cast<char*>(out.get() + written);
    const int n = expect == whole
                      ? LZ4_decompress_safe(src, dst, static_cast<int>(b - a), expect)
                      : LZ4_decompress_safe_partial(src, dst, static_cast<int>(b - a), expect, expect);
    if (n < 0)
      return invalid(fmt::format("malformed lz4 piece (decoder stopped at input byte {})", -(n + 1)));
    if (n != expect) return invalid(std::string(store_messages::kNotCompletelyDecompressed));
    written += static_cast<std::size_t>(n);
  }
  const std::span<const std::uint8_t> bytes(out.get(), size);
  return OwnedBytes(std::shared_ptr<const void>(std::move(out)), bytes);
}

// A whole pieced block held in `raw`.
std::expected<OwnedBytes, IoError> decompress_pieced(const OwnedBytes& raw, const PiecedHeader& h) {
  std::uint64_t start = 0;
  return decode_pieces(
      h, 0, h.len,
      [&](std::uint64_t a, std::uint64_t b) -> std::expected<OwnedBytes, IoError> {
        return raw.slice(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
      },
      &start);
}

// Where a text field's first bytes lie in a document's bytes, which may be cut short.
struct TextSpan {
  enum class Status : std::uint8_t { found, absent, short_bytes } status = Status::absent;
  std::size_t start = 0;       // the text's first byte, from the document's start
  std::uint64_t full_len = 0;  // the text's whole length
};

TextSpan find_text_field(std::span<const std::uint8_t> document, std::uint32_t field, std::uint32_t version,
                         bool whole, std::vector<TextMark>* map = nullptr) {
  using Status = TextSpan::Status;
  const std::uint8_t* const begin = document.data();
  std::span<const std::uint8_t> cursor = document;
  const auto count = read_vint_u64(cursor);
  if (!count) return {whole ? Status::absent : Status::short_bytes};
  for (std::uint64_t i = 0; i < *count; ++i) {
    if (cursor.size() < 5) return {whole ? Status::absent : Status::short_bytes};
    const std::uint32_t id = read_u32_le(cursor.data());
    if (id == field && cursor[4] == code_byte(ValueCode::Text)) {
      cursor = cursor.subspan(5);
      const auto len = read_vint_u64(cursor);
      if (!len) return {whole ? Status::absent : Status::short_bytes};
      return {Status::found, static_cast<std::size_t>(cursor.data() - begin), *len};
    }
    cursor = cursor.subspan(4);
    if (is_text_map(cursor)) {
      // Only a window's read keeps the marks; a head's read passes over them.
      if (map && id == field) {
        auto marks = read_text_map(cursor);
        if (!marks) return {whole ? Status::absent : Status::short_bytes};
        *map = *std::move(marks);
      } else if (!skip_text_map(cursor)) {
        return {whole ? Status::absent : Status::short_bytes};
      }
      continue;
    }
    // Other values are few and small (the content index keeps numbers beside its text).
    if (!deserialize_value(cursor, version)) return {whole ? Status::absent : Status::short_bytes};
  }
  return {Status::absent};
}

// A pieced block of `rep`'s blocks area at `checkpoint`, read a piece range at a time.
struct PiecedBlock {
  const StoreReader::Rep& rep;
  BlockCheckpoint checkpoint;
  PiecedHeader header;

  std::expected<OwnedBytes, IoError> decode(std::uint64_t from, std::uint64_t to,
                                            std::uint64_t* start) const {
    return decode_pieces(
        header, from, to,
        [&](std::uint64_t a, std::uint64_t b) {
          return rep.data.read_bytes_slice(checkpoint.byte_start + a, checkpoint.byte_start + b);
        },
        start);
  }

  // Bytes [from, to) of the block, `to` within its length, from its pieces decoded whole and kept
  // in the reader's cache (when it has one): a long text read near its match again, by the same
  // search repeated or the next match of a page, decodes none of them twice. *start is `from`.
  std::expected<OwnedBytes, IoError> decode_kept(std::uint64_t from, std::uint64_t to,
                                                 std::uint64_t* start) const {
    if (!rep.cache) return decode(from, to, start);
    to = std::min(to, header.len);
    from = std::min(from, to);
    *start = from;
    if (from == to) return OwnedBytes();
    const std::uint64_t piece_bytes = header.piece_bytes;
    const std::uint64_t first = from / piece_bytes, last = (to - 1) / piece_bytes;
    std::vector<OwnedBytes> pieces;
    for (std::uint64_t k = first; k <= last; ++k) {
      const BlockKey key = rep.key(checkpoint.byte_start, k + 1);
      const std::uint64_t piece_len = std::min(piece_bytes, header.len - k * piece_bytes);
      if (auto hit = rep.cache->get(key); hit && hit->len() == piece_len) {
        rep.hits.fetch_add(1, std::memory_order_relaxed);
        pieces.push_back(*std::move(hit));
        continue;
      }
      rep.misses.fetch_add(1, std::memory_order_relaxed);
      std::uint64_t piece_start = 0;
      auto piece = decode(k * piece_bytes, k * piece_bytes + piece_len, &piece_start);
      if (!piece) return std::unexpected(piece.error());
      if (piece_start != k * piece_bytes || piece->len() != piece_len)
        return invalid("pieced doc store block is shorter than its pieces");
      rep.cache->put(key, *piece);
      pieces.push_back(*std::move(piece));
    }
    const auto offset = [&](std::uint64_t at, std::uint64_t k) {
      return static_cast<std::size_t>(at - k * piece_bytes);
    };
    if (first == last) return pieces.front().slice(offset(from, first), offset(to, first));
    const auto size = static_cast<std::size_t>(to - from);
    std::shared_ptr<std::uint8_t[]> out = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::size_t written = 0;
    for (std::uint64_t k = first; k <= last; ++k) {
      const OwnedBytes& piece = pieces[static_cast<std::size_t>(k - first)];
      const std::size_t a = k == first ? offset(from, k) : 0;
      const std::size_t b = k == last ? offset(to, k) : piece.len();
      std::memcpy(out.get() + written, piece.data() + a, b - a);
      written += b - a;
    }
    const std::span<const std::uint8_t> bytes(out.get(), size);
    return OwnedBytes(std::shared_ptr<const void>(std::move(out)), bytes);
  }

  // The document at `position` of the block, from its start to at least `target` bytes past the
  // block's start (all of it when the block is shorter); *doc_start is where it starts in the block.
  // Nothing when `target` bytes do not reach past the documents before it. The pieces it takes are
  // kept: a long text's next head, or its window's look at its map, decodes them no more.
  std::expected<std::optional<OwnedBytes>, IoError> document_head(std::uint32_t position,
                                                                  std::uint64_t target,
                                                                  std::uint64_t* doc_start) const {
    std::uint64_t start = 0;
    auto head = decode_kept(0, target, &start);
    if (!head) return std::unexpected(head.error());
    std::span<const std::uint8_t> cursor = head->as_slice();
    for (std::uint32_t skip = 0; skip < position; ++skip)
      if (!deserialize_document(cursor, rep.version)) return std::nullopt;
    *doc_start = static_cast<std::uint64_t>(cursor.data() - head->data());
    return head->slice(static_cast<std::size_t>(*doc_start), head->len());
  }
};

// The block that holds document `doc`.
TextrixResult<BlockCheckpoint> seek_block(const StoreReader::Rep& rep, std::uint32_t doc) {
  const auto checkpoint = rep.skip_index.seek(doc);
  if (!checkpoint)
    return fail(
        TextrixError::invalid_argument(fmt::format(fmt::runtime(store_messages::kLookupFailed), doc)));
  return *checkpoint;
}

// The pieced block at `checkpoint`; nothing when it is one unit (or the store predates pieces).
std::expected<std::optional<PiecedBlock>, IoError> open_pieced(const StoreReader::Rep& rep,
                                                               const BlockCheckpoint& checkpoint) {
  if (rep.compressor != StoreCompressor::Lz4 || rep.version < 3) return std::nullopt;
  if (checkpoint.byte_end < checkpoint.byte_start || checkpoint.byte_end > rep.data.len())
    return invalid(fmt::format("doc store block {}..{} lies outside the {} bytes of blocks",
                               checkpoint.byte_start, checkpoint.byte_end, rep.data.len()));
  const std::uint64_t block_len = checkpoint.byte_end - checkpoint.byte_start;
  if (block_len < 12) return std::nullopt;
  auto fixed = rep.data.read_bytes_slice(checkpoint.byte_start, checkpoint.byte_start + 12);
  if (!fixed) return std::unexpected(fixed.error());
  if ((read_u32_le(fixed->data()) & kPiecedFlag) == 0) return std::nullopt;
  const std::uint64_t header_len =
      std::min<std::uint64_t>(block_len, 12 + 4 * std::uint64_t{read_u32_le(fixed->data() + 8)});
  auto whole = rep.data.read_bytes_slice(checkpoint.byte_start, checkpoint.byte_start + header_len);
  if (!whole) return std::unexpected(whole.error());
  auto header = pieced_header(whole->as_slice(), block_len);
  if (!header) return std::unexpected(header.error());
  if (!*header) return std::nullopt;
  return PiecedBlock{rep, checkpoint, **std::move(header)};
}

// How many decoded bytes of its block a first look at a document takes before its text:
// `later` for a document with others before it in the block; for the block's first, which has
// nothing before it but its own values (a few bytes and a long text's map, a few bytes a mark and
// a mark every 4 KiB, which the block's length bounds), far less. A look that falls short costs a
// second, longer decode.
std::uint64_t lead_before_text(std::uint32_t position, std::uint64_t block_len, std::uint64_t later) {
  return position == 0 ? 1024 + block_len / 256 : later;
}

}  // namespace

std::expected<StoreReader, IoError> StoreReader::open(const FileSlice& file, std::size_t cache_blocks) {
  return open(file, cache_blocks > 0 ? std::make_shared<BlockCache>(cache_blocks) : nullptr);
}

std::expected<StoreReader, IoError> StoreReader::open(const FileSlice& file,
                                                      std::shared_ptr<BlockCache> cache) {
  if (file.len() < DocStoreFooter::kSizeInBytes) {
    return std::unexpected(IoError::custom(
        IoErrorKind::UnexpectedEof, fmt::format(fmt::runtime(store_messages::kFileTooSmall), file.len())));
  }
  const auto [body, footer_slice] = file.split_from_end(DocStoreFooter::kSizeInBytes);
  const auto footer_bytes = footer_slice.read_bytes();
  if (!footer_bytes) return std::unexpected(footer_bytes.error());
  const auto footer = DocStoreFooter::decode(footer_bytes->as_slice());
  if (!footer) return std::unexpected(footer.error());
  if (footer->index_offset_bytes > body.len()) {
    return invalid(fmt::format("doc store index offset {} lies beyond the store's {} bytes",
                               footer->index_offset_bytes, body.len()));
  }
  const auto [data, index_slice] = body.split(footer->index_offset_bytes);
  auto index_bytes = index_slice.read_bytes();
  if (!index_bytes) return std::unexpected(index_bytes.error());
  auto skip_index = SkipIndex::open(*index_bytes);
  if (!skip_index) return std::unexpected(skip_index.error());

  auto rep = std::make_shared<Rep>();
  rep->compressor = footer->compressor;
  rep->version = footer->version;
  rep->data = data;
  rep->skip_index = *std::move(skip_index);
  rep->skip_index_bytes = index_slice.len();
  if (cache) {
    rep->cache_store = cache->new_store();
    rep->cache = std::move(cache);
  }
  return StoreReader(std::move(rep));
}

namespace {

// The decompressed block at `checkpoint` when the cache holds it, counted as a hit.
std::optional<OwnedBytes> cached_block(StoreReader::Rep& rep, const BlockCheckpoint& checkpoint) {
  if (!rep.cache) return std::nullopt;
  auto hit = rep.cache->get(rep.key(checkpoint.byte_start));
  if (hit) rep.hits.fetch_add(1, std::memory_order_relaxed);
  return hit;
}

// The bytes of the document at `position` (its id minus the block's first id) in a decompressed
// block.
TextrixResult<OwnedBytes> document_in_block(const OwnedBytes& block, std::uint32_t position) {
  const auto range = block_read_index(block, position);
  if (!range) return fail(range.error());
  return block.slice(range->first, range->second);
}

}  // namespace

std::expected<OwnedBytes, IoError> StoreReader::read_block(const BlockCheckpoint& checkpoint) const {
  if (auto hit = cached_block(*rep_, checkpoint)) return *std::move(hit);
  rep_->misses.fetch_add(1, std::memory_order_relaxed);
  if (checkpoint.byte_end < checkpoint.byte_start || checkpoint.byte_end > rep_->data.len()) {
    return invalid(fmt::format("doc store block {}..{} lies outside the {} bytes of blocks",
                               checkpoint.byte_start, checkpoint.byte_end, rep_->data.len()));
  }
  auto raw = rep_->data.read_bytes_slice(checkpoint.byte_start, checkpoint.byte_end);
  if (!raw) return std::unexpected(raw.error());
  // Uncompressed blocks are used in place: the bytes are immutable and shared, so no copy is needed.
  std::expected<OwnedBytes, IoError> block = std::move(raw);
  if (rep_->compressor == StoreCompressor::Lz4) {
    auto pieced = rep_->version >= 3 ? pieced_header(block->as_slice(), block->len())
                                     : std::expected<std::optional<PiecedHeader>, IoError>(std::nullopt);
    if (!pieced) return std::unexpected(pieced.error());
    block = *pieced ? decompress_pieced(*block, **pieced) : decompress_lz4(*block);
  }
  if (!block) return std::unexpected(block.error());
  if (rep_->cache) rep_->cache->put(rep_->key(checkpoint.byte_start), *block);
  return block;
}

TextrixResult<std::pair<std::size_t, std::size_t>> block_read_index(const OwnedBytes& block,
                                                                    std::uint32_t position) {
  if (block.len() < 4)
    return fail(TextrixError::io(
        IoError::custom(IoErrorKind::InvalidData, "doc store block is shorter than 4 bytes")));
  const std::uint64_t count = read_u32_le(block.data() + block.len() - 4);
  if (4 + 4 * count > block.len()) {
    return fail(TextrixError::io(IoError::custom(
        IoErrorKind::InvalidData,
        fmt::format("doc store block of {} bytes cannot hold {} offsets", block.len(), count))));
  }
  const std::size_t offsets_start = block.len() - 4 - static_cast<std::size_t>(4 * count);
  if (position > count) return fail(TextrixError::internal_error(std::string(store_messages::kWrongBlock)));
  if (position == count) {
    return fail(TextrixError::io(
        IoError::custom(IoErrorKind::UnexpectedEof, std::string(store_messages::kFailedToFillBuffer))));
  }
  const std::size_t start = read_u32_le(block.data() + offsets_start + 4 * std::size_t{position});
  const std::size_t end = position + 1 == count
                              ? offsets_start
                              : read_u32_le(block.data() + offsets_start + 4 * (std::size_t{position} + 1));
  if (start > end || end > offsets_start) {
    return fail(TextrixError::io(
        IoError::custom(IoErrorKind::InvalidData,
                        fmt::format("doc store block offsets {}..{} are out of order", start, end))));
  }
  return std::pair{start, end};
}

TextrixResult<OwnedBytes> StoreReader::read_document_bytes(std::uint32_t doc) const {
  const auto checkpoint = seek_block(*rep_, doc);
  if (!checkpoint) return fail(checkpoint.error());
  const auto block = read_block(*checkpoint);
  if (!block) return fail(TextrixError::io(block.error()));
  return document_in_block(*block, doc - checkpoint->doc_start);
}

TextrixResult<StoreReader::TextPrefix> StoreReader::read_text_prefix(std::uint32_t doc, std::uint32_t field,
                                                                     std::size_t want) const {
  using Status = TextSpan::Status;
  const auto checkpoint = seek_block(*rep_, doc);
  if (!checkpoint) return fail(checkpoint.error());
  const std::uint32_t position = doc - checkpoint->doc_start;
  // Cuts the text out of a document's bytes; nothing when they end before `want` of it.
  auto cut = [&](const OwnedBytes& document, bool whole) -> std::optional<TextrixResult<TextPrefix>> {
    const TextSpan span = find_text_field(document.as_slice(), field, rep_->version, whole);
    if (span.status == Status::short_bytes) return std::nullopt;
    if (span.status == Status::absent) return TextrixResult<TextPrefix>(TextPrefix{OwnedBytes(), 0});
    const std::size_t available = document.len() - std::min(document.len(), span.start);
    if (!whole && available < span.full_len && available < want + 4) return std::nullopt;
    std::size_t end =
        span.start + static_cast<std::size_t>(std::min<std::uint64_t>(span.full_len, available));
    if (end - span.start > want) {
      end = span.start + want;
      // Back to a character's first byte, so that the prefix holds whole characters.
      while (end > span.start && (document.data()[end] & 0xC0) == 0x80) --end;
    }
    OwnedBytes text = document.slice(span.start, end);
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.len());
    if (!is_valid_utf8(view)) {
      return fail(TextrixError::deserialize(DeserializeError::custom("stream did not contain valid UTF-8")));
    }
    return TextrixResult<TextPrefix>(TextPrefix{std::move(text), span.full_len});
  };
  // The text from its whole block, `cached` when the cache held it: the block is sought and
  // looked up in the cache once.
  auto from_whole_block = [&](std::optional<OwnedBytes> cached = std::nullopt) -> TextrixResult<TextPrefix> {
    std::expected<OwnedBytes, IoError> block =
        cached ? std::expected<OwnedBytes, IoError>(*std::move(cached)) : read_block(*checkpoint);
    if (!block) return fail(TextrixError::io(block.error()));
    auto document = document_in_block(*block, position);
    if (!document) return fail(document.error());
    return *cut(*document, true);
  };
  if (rep_->compressor != StoreCompressor::Lz4) return from_whole_block();
  if (auto hit = cached_block(*rep_, *checkpoint)) return from_whole_block(std::move(hit));
  // The documents before this one in its block come to less than a block's target size (16 KB
  // unless the index names another); a first look that holds them and `want` bytes of text
  // usually needs no second, and a larger one only costs a longer decode for every row.
  constexpr std::size_t kLeadBytes = 20 * 1024;
  const auto lead = [&](std::uint64_t block_len) {
    return lead_before_text(position, block_len, kLeadBytes);
  };
  auto pieced = open_pieced(*rep_, *checkpoint);
  if (!pieced) return fail(TextrixError::io(pieced.error()));
  if (*pieced) {
    // Only the pieces that hold the head are decoded.
    for (std::uint64_t target = std::uint64_t{want} + lead((*pieced)->header.len);; target *= 4) {
      if (target >= (*pieced)->header.len) return from_whole_block();
      std::uint64_t doc_start = 0;
      auto document = (*pieced)->document_head(position, target, &doc_start);
      if (!document) return fail(TextrixError::io(document.error()));
      if (*document)
        if (auto done = cut(**document, false)) return *std::move(done);
    }
  }
  if (checkpoint->byte_end < checkpoint->byte_start || checkpoint->byte_end > rep_->data.len())
    return from_whole_block();  // reports the damage
  const std::uint64_t block_len = checkpoint->byte_end - checkpoint->byte_start;
  std::uint64_t target = std::uint64_t{want} + lead(0);
  // Only the compressed bytes that can hold the first `target` bytes are read: no sequence spends
  // more than one byte of length per 255 bytes of output, beyond a few fixed bytes of its own, so
  // a multi-megabyte block costs what its head costs. A short read shows as a short decode, and
  // the head is then decoded from the whole block.
  const auto read_head = [&](std::uint64_t bytes) {
    const std::uint64_t room = std::min<std::uint64_t>(block_len, 4 + bytes + bytes / 255 + 64);
    return rep_->data.read_bytes_slice(checkpoint->byte_start, checkpoint->byte_start + room);
  };
  auto raw = read_head(target);
  if (!raw) return fail(TextrixError::io(raw.error()));
  if (raw->len() < 4) return from_whole_block();
  const std::uint64_t announced = read_u32_le(raw->data());
  // A block that small is read whole, through the cache, as any document read.
  if (announced <= 2 * target || announced > block_len * kMaxLz4Ratio + 16 || block_len > INT_MAX)
    return from_whole_block();
  for (;;) {
    if (raw->len() < block_len && raw->len() - 4 < target + target / 255 + 64) {
      raw = read_head(target);
      if (!raw) return fail(TextrixError::io(raw.error()));
    }
    rep_->misses.fetch_add(1, std::memory_order_relaxed);
    auto head = decompress_lz4_prefix(*raw, static_cast<std::size_t>(target));
    if (!head && raw->len() < block_len) {
      raw = rep_->data.read_bytes_slice(checkpoint->byte_start, checkpoint->byte_end);
      if (!raw) return fail(TextrixError::io(raw.error()));
      head = decompress_lz4_prefix(*raw, static_cast<std::size_t>(target));
    }
    if (!head) return fail(TextrixError::io(head.error()));
    // Past the documents before this one; their bytes end early only when the head is too short.
    std::span<const std::uint8_t> cursor = head->as_slice();
    bool complete = true;
    for (std::uint32_t skip = 0; skip < position && complete; ++skip)
      complete = deserialize_document(cursor, rep_->version).has_value();
    if (complete) {
      const OwnedBytes document =
          head->slice(static_cast<std::size_t>(cursor.data() - head->data()), head->len());
      if (auto done = cut(document, false)) return *std::move(done);
    }
    target *= 4;
    if (target * 2 >= announced) return from_whole_block();
  }
}

TextrixResult<std::optional<StoreReader::TextWindow>> StoreReader::read_text_near(std::uint32_t doc,
                                                                                  std::uint32_t field,
                                                                                  std::uint32_t position,
                                                                                  std::size_t before,
                                                                                  std::size_t after) const {
  using Status = TextSpan::Status;
  const auto checkpoint = seek_block(*rep_, doc);
  if (!checkpoint) return fail(checkpoint.error());
  auto pieced = open_pieced(*rep_, *checkpoint);
  if (!pieced) return fail(TextrixError::io(pieced.error()));
  if (!*pieced) return std::optional<TextWindow>();
  const PiecedBlock& block = **pieced;
  // The document's start, its text map and where its text starts: the head of the block, which
  // holds the (small) documents before it, then the document's values before its text.
  std::vector<TextMark> marks;
  TextSpan span;
  std::uint64_t doc_start = 0;
  const std::uint32_t in_block = doc - checkpoint->doc_start;
  for (std::uint64_t target = lead_before_text(in_block, block.header.len, 24 * 1024);; target *= 4) {
    auto document = block.document_head(in_block, target, &doc_start);
    if (!document) return fail(TextrixError::io(document.error()));
    if (*document) {
      span =
          find_text_field((*document)->as_slice(), field, rep_->version, target >= block.header.len, &marks);
      if (span.status != Status::short_bytes) break;
    }
    if (target >= block.header.len) return std::optional<TextWindow>();
  }
  if (span.status != Status::found || marks.empty()) return std::optional<TextWindow>();
  const std::uint64_t text_start = doc_start + span.start;
  if (text_start + span.full_len > block.header.len)
    return fail(
        TextrixError::io(IoError::custom(IoErrorKind::InvalidData, "doc store text runs past its block")));
  // The token at `position` starts between the mark at or before it and the next; a phrase from
  // there may end past the next, so the window runs to the one after.
  const auto next = std::upper_bound(marks.begin(), marks.end(), position,
                                     [](std::uint32_t p, const TextMark& m) { return p < m.position; });
  const std::size_t i = static_cast<std::size_t>(next - marks.begin());
  const std::uint64_t lo = i == 0 ? 0 : marks[i - 1].offset;
  const std::uint64_t hi = i + 1 < marks.size() ? marks[i + 1].offset : span.full_len;
  std::uint64_t a = lo - std::min<std::uint64_t>(lo, before);
  std::uint64_t b = std::min<std::uint64_t>(span.full_len, std::max(hi, lo) + after);
  std::uint64_t start = 0;
  // One byte past the window too, to see whether the window ends inside a character.
  const std::uint64_t past = std::min<std::uint64_t>(b + 1, span.full_len);
  auto bytes = block.decode_kept(text_start + a, text_start + past, &start);
  if (!bytes) return fail(TextrixError::io(bytes.error()));
  if (start > text_start + a || text_start + past - start > bytes->len())
    return fail(
        TextrixError::io(IoError::custom(IoErrorKind::InvalidData, "doc store text runs past its block")));
  // Byte k of the text, for k inside the decoded pieces.
  const auto at = [&](std::uint64_t k) {
    return bytes->data()[static_cast<std::size_t>(text_start + k - start)];
  };
  // Whole characters: the window starts at a character's first byte and ends before one.
  while (a < b && (at(a) & 0xC0) == 0x80) ++a;
  while (b > a && b < span.full_len && (at(b) & 0xC0) == 0x80) --b;
  OwnedBytes window = bytes->slice(static_cast<std::size_t>(text_start + a - start),
                                   static_cast<std::size_t>(text_start + b - start));
  const std::string_view view(reinterpret_cast<const char*>(window.data()), window.len());
  if (!is_valid_utf8(view))
    return fail(TextrixError::deserialize(DeserializeError::custom("stream did not contain valid UTF-8")));
  return std::optional<TextWindow>(TextWindow{std::move(window), a, span.full_len});
}

TextrixResult<DefaultDocument> StoreReader::get(std::uint32_t doc) const {
  const auto bytes = read_document_bytes(doc);
  if (!bytes) return fail(bytes.error());
  std::span<const std::uint8_t> cursor = bytes->as_slice();
  auto document = deserialize_default_document(cursor, rep_->version);
  if (!document) return fail(TextrixError::deserialize(document.error()));
  return *std::move(document);
}

RawDocIterator StoreReader::raw_documents(const AliveBitSet* alive) const {
  return RawDocIterator(*this, alive);
}

LayerCursor StoreReader::block_checkpoints() const { return rep_->skip_index.checkpoints(); }

std::expected<OwnedBytes, IoError> StoreReader::block_data() const { return rep_->data.read_bytes(); }

StoreCompressor StoreReader::compressor() const { return rep_->compressor; }
std::uint32_t StoreReader::version() const { return rep_->version; }
const SkipIndex& StoreReader::skip_index() const { return rep_->skip_index; }

StoreSpaceUsage StoreReader::space_usage() const { return {rep_->data.len(), rep_->skip_index_bytes}; }

BlockCacheStats StoreReader::cache_stats() const {
  return {rep_->hits.load(std::memory_order_relaxed), rep_->misses.load(std::memory_order_relaxed),
          rep_->cache ? rep_->cache->len() : 0};
}

RawDocIterator::RawDocIterator(StoreReader reader, const AliveBitSet* alive)
    : reader_(std::move(reader)), alive_(alive), checkpoints_(reader_.block_checkpoints()) {
  LayerCursor walk = reader_.block_checkpoints();
  while (auto cp = walk.next()) num_docs_ = cp->doc_end;
  load_block();
}

void RawDocIterator::load_block() {
  current_ = checkpoints_.next();
  position_ = 0;
  if (current_) {
    block_ = reader_.read_block(*current_);
  } else {
    block_.reset();
  }
}

std::optional<TextrixResult<OwnedBytes>> RawDocIterator::next() {
  for (;;) {
    if (next_doc_ >= num_docs_) return std::nullopt;
    const std::uint32_t doc = next_doc_++;
    // A loop, not one step: a damaged bottom layer may hold checkpoints without documents.
    while (current_ && doc >= current_->doc_end) load_block();
    if (alive_ != nullptr && !alive_->is_alive(doc)) {
      ++position_;
      continue;
    }
    const std::uint32_t position = position_++;
    if (!block_) return fail(TextrixError::corruption(std::string(store_messages::kIteratorNoCheckpoint)));
    if (!*block_) {
      return fail(TextrixError::io(
          IoError::custom(block_->error().kind(), std::string(store_messages::kIteratorBlockError))));
    }
    return document_in_block(**block_, position);
  }
}

}  // namespace textrix
