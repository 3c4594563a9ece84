// `SegmentReader`: read access to one segment's component files: its per-field inverted indexes
// (opened on first use and cached), fast fields, field norms, stored-document slice and the set
// of alive documents.
//
// Opened by `open` from the segment's meta; every field but the inverted-index cache is fixed
// then. The reader is immutable apart from that cache (guarded by a readers-writer lock that is
// held only for the map look-up and the insert), so one reader is shared by every search thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/read_only_bit_set.hpp"
#include "textrix/src/directory/composite_file.hpp"
#include "textrix/src/directory/directory.hpp"
#include "textrix/src/fastfield/fast_field_readers.hpp"
#include "textrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/segment/inverted_index_reader.hpp"
#include "textrix/src/segment/segment_meta.hpp"

namespace textrix {

class BlockCache;
class StoreReader;

class SegmentReader {
 public:
  // Opens ".term", ".store", ".idx", ".pos" (a missing file reads as an empty composite),
  // ".fast", ".fieldnorm" and, when the meta records at least one deleted document, its delete
  // file; the stored alive set is intersected with `extra_alive` when both exist.
  // Errors: OpenReadError (any file missing or unreadable, ".pos" aside), IoError (composites, fast
  // fields, delete file), the field-norm reader's error.
  static TextrixResult<std::shared_ptr<SegmentReader>> open(
      const Directory& directory, const Schema& schema, const SegmentMeta& meta,
      std::optional<AliveBitSet> extra_alive = std::nullopt);

  const SegmentId& segment_id() const { return meta_.id(); }
  const SegmentMeta& meta() const { return meta_; }
  std::optional<std::uint64_t> delete_opstamp() const { return meta_.delete_opstamp(); }
  std::uint32_t max_doc() const { return max_doc_; }
  std::uint32_t num_docs() const { return num_docs_; }
  std::uint32_t num_deleted_docs() const { return max_doc_ - num_docs_; }
  // Absent when every document is alive.
  const std::optional<AliveBitSet>& alive_bitset() const { return alive_; }
  bool is_deleted(std::uint32_t doc) const { return alive_ && !alive_->is_alive(doc); }
  const Schema& schema() const { return schema_; }

  // The inverted index of `field` (`segment_inverted_index`). A field that is not indexed gives
  // an empty `Basic` reader and the warning "Field \"name\" does not seem indexed."; an indexed
  // field without postings in this segment gives an empty reader of its record option; neither
  // is cached. Errors: DataCorruption when the postings exist but the term dictionary or
  // positions do not; IoError for a dictionary that cannot be opened or a postings slice under
  // 8 bytes.
  TextrixResult<std::shared_ptr<const InvertedIndexReader>> inverted_index(std::uint32_t field) const;
  // The pairs of adjacent common words of `field` (common_pairs.hpp): a dictionary of "first
  // second" keys whose postings hold the pair's documents and counts. Null when the segment keeps
  // none for the field, or keeps them under another word list than this build's. Errors as
  // `inverted_index`.
  TextrixResult<std::shared_ptr<const InvertedIndexReader>> pair_index(std::uint32_t field) const;

  const fastfield::FastFieldReaders& fast_fields() const { return *fast_fields_; }
  const FieldNormReaders& fieldnorms() const { return *fieldnorms_; }
  // The ".store" component (without footer); open a StoreReader on it to fetch documents.
  const FileSlice& store_file() const { return store_; }
  // The ".fast" and ".fieldnorm" components (without footer), for space reports.
  const FileSlice& fast_file() const { return fast_file_; }
  const FileSlice& fieldnorm_file() const { return fieldnorm_file_; }
  // A store reader over `store_file` with a cache of `cache_blocks` blocks; errors as IoError.
  TextrixResult<StoreReader> open_store(std::size_t cache_blocks) const;
  // The same keeping its blocks in `cache`, which other readers may share (none when null).
  TextrixResult<StoreReader> open_store(std::shared_ptr<BlockCache> cache) const;

  const CompositeFile& term_composite() const { return *terms_; }
  const CompositeFile& postings_composite() const { return *postings_; }
  const CompositeFile& positions_composite() const { return *positions_; }

  // The alive document ids in increasing order (`doc_ids_alive`).
  std::vector<std::uint32_t> doc_ids_alive() const;

 private:
  SegmentReader() = default;

  SegmentMeta meta_;
  Schema schema_ = SchemaBuilder{}.build();
  std::shared_ptr<const CompositeFile> terms_, postings_, positions_;
  std::optional<fastfield::FastFieldReaders> fast_fields_;
  std::optional<FieldNormReaders> fieldnorms_;
  FileSlice store_;
  FileSlice fast_file_, fieldnorm_file_;
  std::optional<AliveBitSet> alive_;
  std::uint32_t max_doc_ = 0;
  std::uint32_t num_docs_ = 0;
  mutable std::shared_mutex cache_mu_;
  mutable std::map<std::uint32_t, std::shared_ptr<const InvertedIndexReader>>
      cache_;  // GUARDED_BY(cache_mu_)
  mutable std::map<std::uint32_t, std::shared_ptr<const InvertedIndexReader>>
      pair_cache_;  // GUARDED_BY(cache_mu_); null entries for fields without usable pairs
};

// The alive set of deletes and an extra set combined: absent + absent = absent, one present =
// that one, both = their intersection (both must cover the same documents).
std::optional<AliveBitSet> combine_alive_bitsets(const std::optional<AliveBitSet>& deletes,
                                                 const std::optional<AliveBitSet>& extra);
AliveBitSet intersect_alive_bitsets(const AliveBitSet& a, const AliveBitSet& b);

}  // namespace textrix
