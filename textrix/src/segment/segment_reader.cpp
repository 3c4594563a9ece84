/*
 * Opens the component files of one segment and serves per-field index readers from them. Opening
 * loads each component into a local and moves them into the reader after the last one has
 * succeeded, so a failure returns an error and drops the partly filled object. Later look-ups take
 * a field's slices out of the three shared composites. Ordinary and pair indexes have separate
 * caches under one lock, which is released while files are being read.
 */
#include "textrix/src/segment/segment_reader.hpp"

#include <fmt/format.h>

#include "textrix/common/debug_text.hpp"
#include "textrix/common/log.hpp"
#include "textrix/src/postings/common_pairs.hpp"
#include "textrix/src/store/store_reader.hpp"

namespace textrix {
namespace {

TextrixResult<FileSlice> open_component(const Directory& dir, const Path& path) {
  auto slice = dir.open_slice(path);
  if (!slice) return fail(TextrixError::open_read(slice.error()));
  return std::move(*slice);
}

TextrixResult<std::shared_ptr<const CompositeFile>> open_composite_component(const Directory& dir,
                                                                             const Path& path) {
  auto slice = open_component(dir, path);
  if (!slice) return fail(slice.error());
  return CompositeFile::open_or_error(*slice);
}

// ".pos" is optional: a segment written before any field recorded positions may lack it.
TextrixResult<std::shared_ptr<const CompositeFile>> open_positions(const Directory& dir, const Path& path) {
  // Calls the directory directly rather than open_component, because the variant of the original
  // error is needed to tell a missing file from an unreadable one. Other errors still fail the
  // open.
  auto slice = dir.open_slice(path);
  if (!slice) {
    if (slice.error().variant == OpenReadError::Variant::FileDoesNotExist) {
      return std::make_shared<const CompositeFile>(CompositeFile::empty());
    }
    return fail(TextrixError::open_read(slice.error()));
  }
  return CompositeFile::open_or_error(*slice);
}

TextrixResult<std::optional<AliveBitSet>> open_deletes(const Directory& dir, const SegmentMeta& meta) {
  // Decided by the count, not by the presence of a delete record: a record with 0 deleted
  // documents opens no file either. The empty optional means every document is alive, which is
  // distinct from an error.
  if (meta.num_deleted_docs() == 0) return std::optional<AliveBitSet>();
  auto slice = open_component(dir, meta.relative_path(SegmentComponent::Delete));
  if (!slice) return fail(slice.error());
  auto bytes = slice->read_bytes();
  if (!bytes) return fail(TextrixError::io(bytes.error()));
  auto alive = AliveBitSet::open(std::move(*bytes));
  if (!alive) return fail(TextrixError::io(alive.error()));
  return std::optional<AliveBitSet>(std::move(*alive));
}

}  // namespace

std::optional<AliveBitSet> combine_alive_bitsets(const std::optional<AliveBitSet>& deletes,
                                                 const std::optional<AliveBitSet>& extra) {
  if (deletes && extra) return intersect_alive_bitsets(*deletes, *extra);
  if (deletes) return deletes;
  return extra;
}

// Builds the intersection by writing it out in the form AliveBitSet::open reads: a 4-byte header
// with the maximum value, then the bit words.
AliveBitSet intersect_alive_bitsets(const AliveBitSet& a, const AliveBitSet& b) {
  ReadOnlyBitSet both = ReadOnlyBitSet::intersect(a.bit_set(), b.bit_set());
  std::vector<std::uint8_t> bytes(4 + both.num_bytes());
  const std::uint32_t max_value = both.max_value();
  // Lowest byte first, whatever the machine's byte order: 300 (0x012C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(max_value >> (8 * i));
  const auto words = both.word_area().as_slice();
  std::copy(words.begin(), words.end(), bytes.begin() + 4);
  // The buffer was built from a valid set, so opening it cannot fail.
  return *AliveBitSet::open(OwnedBytes(std::move(bytes)));
}

TextrixResult<std::shared_ptr<SegmentReader>> SegmentReader::open(const Directory& directory,
                                                                  const Schema& schema,
                                                                  const SegmentMeta& meta,
                                                                  std::optional<AliveBitSet> extra_alive) {
  // The constructor is private, so make_shared cannot reach it and the object is created with new.
  std::shared_ptr<SegmentReader> r(new SegmentReader());
  r->meta_ = meta;
  r->schema_ = schema;
  auto terms = open_composite_component(directory, meta.relative_path(SegmentComponent::Terms));
  if (!terms) return fail(terms.error());
  auto store = open_component(directory, meta.relative_path(SegmentComponent::Store));
  if (!store) return fail(store.error());
  auto postings = open_composite_component(directory, meta.relative_path(SegmentComponent::Postings));
  if (!postings) return fail(postings.error());
  auto positions = open_positions(directory, meta.relative_path(SegmentComponent::Positions));
  if (!positions) return fail(positions.error());
  auto fast = open_component(directory, meta.relative_path(SegmentComponent::FastFields));
  if (!fast) return fail(fast.error());
  auto fast_readers = fastfield::FastFieldReaders::open(*fast, schema);
  if (!fast_readers) return fail(fast_readers.error());
  auto norms_file = open_component(directory, meta.relative_path(SegmentComponent::FieldNorms));
  if (!norms_file) return fail(norms_file.error());
  auto norms = FieldNormReaders::open(*norms_file);
  if (!norms) return fail(norms.error());
  auto deletes = open_deletes(directory, meta);
  if (!deletes) return fail(deletes.error());
  r->terms_ = std::move(*terms);
  r->store_ = std::move(*store);
  r->postings_ = std::move(*postings);
  r->positions_ = std::move(*positions);
  r->fast_file_ = *fast;
  r->fieldnorm_file_ = *norms_file;
  r->fast_fields_ = std::move(*fast_readers);
  r->fieldnorms_ = std::move(*norms);
  // The extra set narrows this reader alone; neither the meta nor the delete file changes.
  r->alive_ = combine_alive_bitsets(*deletes, extra_alive);
  r->max_doc_ = meta.max_doc();
  // Counted from the combined set, so it can be lower than the meta's own num_docs. With max_doc
  // 10, 2 stored deletes and an extra set that drops 3 other documents, this is 5 while the meta
  // says 8.
  r->num_docs_ = r->alive_ ? static_cast<std::uint32_t>(r->alive_->alive_count()) : meta.max_doc();
  return r;
}

TextrixResult<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(
    std::uint32_t field) const {
  {
    // The scope ends the shared lock before any file is read. It must also be gone before the
    // exclusive lock below, since a shared_mutex cannot be upgraded and the thread would block on
    // itself.
    std::shared_lock lock(cache_mu_);
    if (auto it = cache_.find(field); it != cache_.end()) return it->second;
  }
  const FieldEntry& entry = schema_.get_field_entry(Field{field});
  const std::optional<RecordOption> record = entry.type.record_option();
  if (!record) {
    log_line(LogLevel::warning, "textrix::index::segment_reader",
             fmt::format("Field {} does not seem indexed.", debug_quote(entry.name)));
    return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(RecordOption::Basic));
  }
  // Postings are looked up first because their absence is normal: no document here has terms for
  // the field. Once they exist, a missing term dictionary or positions entry is treated as
  // corruption.
  if (!postings_->open_sub_file(field)) {
    return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(*record));
  }
  const std::optional<FileSlice> term_slice = terms_->open_sub_file(field);
  if (!term_slice) {
    return fail(TextrixError::corruption(fmt::format(
        "Failed to open field {}'s term dictionary in the composite file. Has the schema been modified?",
        debug_quote(entry.name))));
  }
  // Required whatever the field's record option, so code that writes postings for a field must add
  // a positions entry too.
  if (!positions_->open_sub_file(field)) {
    return fail(TextrixError::corruption(fmt::format(
        "Failed to open field {}'s positions in the composite file. Has the schema been modified?",
        debug_quote(entry.name))));
  }
  auto dict = TermDictionary::open(*term_slice);
  if (!dict) return fail(TextrixError::io(dict.error()));
  auto source = open_field_postings_source(*postings_, *positions_, field, *record);
  if (!source) return fail(source.error());
  auto reader = std::make_shared<const InvertedIndexReader>(std::move(*dict), std::move(*source));
  // Two threads that both missed the cache each build a reader, and the later insert replaces the
  // earlier. Both results stay usable through their shared pointers. Errors return before this
  // point, so the next call tries again.
  std::unique_lock lock(cache_mu_);
  cache_[field] = reader;
  return reader;
}

TextrixResult<std::shared_ptr<const InvertedIndexReader>> SegmentReader::pair_index(
    std::uint32_t field) const {
  {
    std::shared_lock lock(cache_mu_);
    // Compares with end() rather than testing the pointer, because a cached null is a valid
    // answer: the field was examined and has no usable pairs.
    if (auto it = pair_cache_.find(field); it != pair_cache_.end()) return it->second;
  }
  std::shared_ptr<const InvertedIndexReader> reader;
  const std::optional<FileSlice> term_slice = terms_->open_sub_file(field, kPairSubFile);
  const std::optional<FileSlice> list_slice = positions_->open_sub_file(field, kPairSubFile);
  // All three entries must exist. Unlike in inverted_index, a missing one is no error; the reader
  // simply stays null.
  if (term_slice && list_slice && postings_->open_sub_file(field, kPairSubFile)) {
    std::uint64_t fingerprint = 0;
    // For pairs, the positions entry holds an 8-byte fingerprint of the word list instead of
    // positions. The length is tested again below, so the initial 0 of an entry of another size is
    // never compared.
    if (list_slice->len() == 8) {
      auto bytes = list_slice->read_bytes();
      if (!bytes) return fail(TextrixError::io(bytes.error()));
      fingerprint = *bytes->read_u64();
    }
    if (list_slice->len() == 8 && fingerprint == common_words_fingerprint()) {
      auto dict = TermDictionary::open(*term_slice);
      if (!dict) return fail(TextrixError::io(dict.error()));
      auto source =
          open_field_postings_source(*postings_, *positions_, field, RecordOption::WithFreqs, kPairSubFile);
      if (!source) return fail(source.error());
      // The slice opened as positions is really the fingerprint, so it is replaced by an empty one
      // to keep it from being decoded as position data.
      source->positions = FileSlice();
      reader = std::make_shared<const InvertedIndexReader>(std::move(*dict), std::move(*source));
    }
  }
  // Stores null results as well, sparing later calls the slice look-ups and the fingerprint read.
  std::unique_lock lock(cache_mu_);
  pair_cache_[field] = reader;
  return reader;
}

// The store reader is not kept here: each call opens a new one over the same slice, with a block
// cache of its own.
TextrixResult<StoreReader> SegmentReader::open_store(std::size_t cache_blocks) const {
  auto reader = StoreReader::open(store_, cache_blocks);
  if (!reader) return fail(TextrixError::io(reader.error()));
  return std::move(*reader);
}

TextrixResult<StoreReader> SegmentReader::open_store(std::shared_ptr<BlockCache> cache) const {
  auto reader = StoreReader::open(store_, std::move(cache));
  if (!reader) return fail(TextrixError::io(reader.error()));
  return std::move(*reader);
}

// Walks every id below max_doc and tests each: with max_doc 5 and documents 1 and 3 deleted, it
// returns 0, 2, 4. Without an alive set nothing counts as deleted and all ids are returned.
std::vector<std::uint32_t> SegmentReader::doc_ids_alive() const {
  std::vector<std::uint32_t> out;
  out.reserve(num_docs_);
  for (std::uint32_t d = 0; d < max_doc_; ++d) {
    if (!is_deleted(d)) out.push_back(d);
  }
  return out;
}

}  // namespace textrix
