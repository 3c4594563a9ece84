/*
 * Answers key and ordinal queries on a sorted table by using the index to pick a block range and
 * decoding only that range. Opening reads the footer and then the index; after that each query
 * builds its own DeltaReader through reader_for, so queries share no changing state. Point lookups
 * scan one block with sstable_block_search_key, while stream_range hands a run of blocks to a
 * stream. Ordinals inside a block are relative until the first ordinal of the block is added.
 */
#include "textrix/sstable/sstable_dictionary.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace textrix {
namespace {

// Ordinal reported when the index finds no block for a key, that is, when the key lies beyond the
// table.
constexpr std::uint64_t kNoOrdinal = std::numeric_limits<std::uint64_t>::max();

std::uint64_t le(std::span<const std::uint8_t> d, std::size_t at, unsigned bytes) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= std::uint64_t{d[at + i]} << (8 * i);
  return v;
}

}  // namespace

// Relies on entries being sorted: m only changes when an entry is below the key. Searching "abe"
// in "abc", "abd", "b": "abc" matches 2 bytes and is below, so m is 2; "abd" shares 2 and its "d"
// is below "e"; "b" shares 0, less than m, so the result is NextLarger with count 2.
std::expected<OrdinalLookup, IoError> sstable_block_search_key(DeltaReader& reader, std::string_view key) {
  std::size_t m = 0;  // leading bytes of `key` that the previous entry matched
  std::uint64_t count = 0;
  while (true) {
    auto has = reader.advance();
    if (!has) return std::unexpected(has.error());
    if (!*has) return OrdinalLookup{false, count};
    const std::uint64_t shared = reader.shared();
    if (shared > m) {  // shares the byte where the previous key was below `key`
      ++count;
      continue;
    }
    if (shared < m) return OrdinalLookup{false, count};  // above `key` at byte `shared`
    const auto suffix = reader.suffix();
    std::size_t i = 0;
    bool decided = false;
    for (; i < suffix.size(); ++i) {
      if (m + i == key.size()) break;  // the entry is longer than the key
      const auto k = static_cast<std::uint8_t>(key[m + i]);
      if (suffix[i] < k) {
        // i is the number of suffix bytes that matched before the smaller one, so m again counts
        // all matched bytes.
        m += i;
        decided = true;
        break;
      }
      if (suffix[i] > k) return OrdinalLookup{false, count};
    }
    if (decided) {
      ++count;
      continue;
    }
    if (i == suffix.size()) {
      if (m + i == key.size()) return OrdinalLookup{true, count};
      m += i;  // the entry is a proper prefix of the key: below it
      ++count;
      continue;
    }
    return OrdinalLookup{false, count};  // the key is a proper prefix of the entry
  }
}

std::expected<SSTableDictionary, IoError> SSTableDictionary::open(const FileSlice& slice,
                                                                  SSTableValueKind kind) {
  if (slice.len() < kSSTableFooterBytes) {
    return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  }
  const auto [body, footer_slice] = slice.split_from_end(kSSTableFooterBytes);
  auto footer = footer_slice.read_bytes();
  if (!footer) return std::unexpected(footer.error());
  const auto f = footer->as_slice();
  // Footer fields, little-endian: index start at 0, key count at 8, version at 16, 20 bytes in
  // total.
  const std::uint64_t index_start = le(f, 0, 8);
  const std::uint64_t key_count = le(f, 8, 8);
  const auto version = static_cast<std::uint32_t>(le(f, 16, 4));
  if (version != 2 && version != 3) {
    return std::unexpected(IoError::custom(
        IoErrorKind::Other,
        fmt::format("Unsupported sstable version, expected one of [2, 3], found {}", version)));
  }
  // Checked before the offset is used to cut body into the blocks part and the index.
  if (index_start > body.len()) return std::unexpected(sstable_corruption());
  auto index_bytes = body.slice_from(index_start).read_bytes();
  if (!index_bytes) return std::unexpected(index_bytes.error());
  auto index = SSTableIndex::load(version, std::move(*index_bytes), index_start);
  if (!index) return std::unexpected(index.error());
  return SSTableDictionary(body.slice_to(index_start), std::move(*index), key_count, kind);
}

std::expected<DeltaReader, IoError> SSTableDictionary::reader_for(std::uint64_t start,
                                                                  std::uint64_t end) const {
  // Locations come from the file: a range outside the blocks part is corruption, not a reason
  // to stop the process.
  if (start > end || end > blocks_.len()) return std::unexpected(sstable_corruption());
  auto bytes = blocks_.read_bytes_slice(start, end);
  if (!bytes) return std::unexpected(bytes.error());
  return DeltaReader(std::move(*bytes), kind_);
}

std::expected<OrdinalLookup, IoError> SSTableDictionary::ordinal_or_next(std::string_view key) const {
  auto loc = index_.block_for_key(key);
  if (!loc) return std::unexpected(loc.error());
  if (!*loc) return OrdinalLookup{false, kNoOrdinal};
  auto reader = reader_for((*loc)->start, (*loc)->end);
  if (!reader) return std::unexpected(reader.error());
  auto found = sstable_block_search_key(*reader, key);
  if (!found) return std::unexpected(found.error());
  // The search counts from the start of the block: a count of 3 in a block whose first ordinal is
  // 500 gives 503.
  return OrdinalLookup{found->exact, found->ord + (*loc)->first_ord};
}

std::expected<std::pair<OrdinalBound, OrdinalBound>, IoError> SSTableDictionary::bounds_to_ordinals(
    const KeyBound& lower, const KeyBound& upper) const {
  using Kind = KeyBound::Kind;
  std::pair<OrdinalBound, OrdinalBound> out;
  if (!lower.is_unbounded()) {
    auto r = ordinal_or_next(lower.key);
    if (!r) return std::unexpected(r.error());
    // Exclusion is kept only for a key that exists. With keys a, b, d, excluding "c" finds d at
    // ordinal 2, which belongs to the range and must be included.
    const bool excluded = lower.kind == Kind::kExcluded && r->exact;
    out.first = {excluded ? Kind::kExcluded : Kind::kIncluded, r->ord};
  }
  if (!upper.is_unbounded()) {
    auto r = ordinal_or_next(upper.key);
    if (!r) return std::unexpected(r.error());
    // Likewise, an included "c" as upper bound finds d at 2, which lies above it, so 2 is
    // excluded.
    const bool included = upper.kind == Kind::kIncluded && r->exact;
    out.second = {included ? Kind::kIncluded : Kind::kExcluded, r->ord};
  }
  return out;
}

std::expected<std::optional<std::uint64_t>, IoError> SSTableDictionary::term_ord(std::string_view key) const {
  auto r = ordinal_or_next(key);
  if (!r) return std::unexpected(r.error());
  if (!r->exact) return std::nullopt;
  return r->ord;
}

// Repeats the steps of ordinal_or_next because it needs the reader itself, still standing on the
// matched entry, to take the value from.
std::expected<std::optional<SSTableValue>, IoError> SSTableDictionary::get(std::string_view key) const {
  auto loc = index_.block_for_key(key);
  if (!loc) return std::unexpected(loc.error());
  if (!*loc) return std::nullopt;
  auto reader = reader_for((*loc)->start, (*loc)->end);
  if (!reader) return std::unexpected(reader.error());
  auto found = sstable_block_search_key(*reader, key);
  if (!found) return std::unexpected(found.error());
  if (!found->exact) return std::nullopt;
  return reader->value();
}

std::expected<bool, IoError> SSTableDictionary::ord_to_term(std::uint64_t ord, std::string& out) const {
  if (ord >= key_count_) return false;
  const auto loc = index_.block_location(index_.locate_ordinal(ord));
  // Without the ordinal test the loop below would not run, and an empty key would be returned as
  // found.
  if (!loc || loc->first_ord > ord) return false;
  auto reader = reader_for(loc->start, loc->end);
  if (!reader) return std::unexpected(reader.error());
  out.clear();
  // Keys are stored as differences, so each key from the start of the block up to ord has to be
  // rebuilt in turn.
  for (std::uint64_t o = loc->first_ord; o <= ord; ++o) {
    auto has = reader->advance();
    if (!has) return std::unexpected(has.error());
    // A key cannot share more bytes than the previous one has; as out starts empty, the first
    // entry must share 0.
    if (!*has || reader->shared() > out.size()) return std::unexpected(sstable_corruption());
    out.resize(reader->shared());
    const auto suffix = reader->suffix();
    out.append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
  }
  return true;
}

// Narrows the read to whole blocks, first from the key bounds and then from the limit. An upper
// key beyond the table leaves last_block unset, so reading goes on to the end of the blocks part.
std::expected<SSTableStream, IoError> SSTableDictionary::stream_range(
    KeyBound lower, KeyBound upper, std::optional<std::uint64_t> limit) const {
  std::optional<std::uint64_t> first_block, last_block;
  if (!lower.is_unbounded()) {
    auto n = index_.locate_key(lower.key);
    if (!n) return std::unexpected(n.error());
    if (!*n) return SSTableStream();  // the range lies beyond the table
    first_block = *n;
  }
  if (!upper.is_unbounded()) {
    auto n = index_.locate_key(upper.key);
    if (!n) return std::unexpected(n.error());
    last_block = *n;
  }
  if (limit) {
    // The lower bound may fall anywhere in the first block, so the limit is counted from the block
    // after it. If that block starts at ordinal 300 and the limit is 50, reading stops with the
    // block that holds ordinal 350. If there is no such block, the limit narrows nothing.
    const std::uint64_t after_first = first_block ? *first_block + 1 : 0;
    if (const auto next = index_.block_location(after_first)) {
      const std::uint64_t c = index_.locate_ordinal(next->first_ord + *limit);
      last_block = last_block ? std::min(*last_block, c) : c;
    }
  }
  std::uint64_t start = 0, end = blocks_.len(), first_ord = 0;
  if (first_block) {
    const auto loc = index_.block_location(*first_block);
    if (!loc) return std::unexpected(sstable_corruption());
    start = loc->start;
    first_ord = loc->first_ord;
  }
  if (last_block) {
    if (const auto loc = index_.block_location(*last_block)) end = loc->end;
  }
  // Without this, reader_for would report corruption for a range that is merely empty.
  if (end < start) end = start;  // an upper bound below the lower one: nothing to read
  auto reader = reader_for(start, end);
  if (!reader) return std::unexpected(reader.error());
  // Whole blocks can hold keys outside the range, so the stream also gets the bounds and the
  // limit; first_ord tells it the ordinal at which its first block starts.
  return SSTableStream(std::move(*reader), first_ord, std::move(lower), std::move(upper), limit);
}

}  // namespace textrix
