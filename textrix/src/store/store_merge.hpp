// Merging the stores of several segments into the store of the merged segment, and the space
// report of a store component.
//
// A merge copies a source's compressed blocks unchanged (stacking) when its documents keep their
// order and it has no deletions, at least 6 blocks and the target's compressor; otherwise it
// rewrites the source's alive documents one by one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/ownedbytes/read_only_bit_set.hpp"
#include "textrix/src/directory/directory.hpp"
#include "textrix/src/store/doc_store_settings.hpp"
#include "textrix/src/store/store_reader.hpp"

namespace textrix {

// A document of one of the merged segments.
struct DocAddress {
  std::uint32_t segment_ord = 0;  // position among the merged segments
  std::uint32_t doc_id = 0;       // id inside that segment
  // "DocAddress { segment_ord: 0, doc_id: 5 }"
  std::string debug() const;
};

// The order of the merged segment's documents.
struct MergeDocMapping {
  // The old address of every new document, in new id order. Each segment's alive documents
  // appear in increasing id order.
  std::vector<DocAddress> new_to_old;
  // True when the segments' alive documents simply follow one another, each in its own order.
  bool trivial = true;
};

// One merged segment as the merge reads it.
struct StoreMergeSource {
  FileSlice store;                     // its "store" component, without the engine footer
  std::uint32_t max_doc = 0;           // number of document ids
  const AliveBitSet* alive = nullptr;  // null when the segment has no deletions; borrowed

  std::uint64_t num_alive() const { return alive ? alive->alive_count() : max_doc; }
};

// Stacking pays off only for sources with at least this many blocks.
inline constexpr std::size_t kMinBlocksToStack = 6;

// Writes the merged store to `target_path` in `directory` with `settings`. The k-th address
// naming a segment receives that segment's k-th alive document (the ids in the mapping are not
// looked up). Errors: OpenWriteError (target cannot be created); IoError (a source cannot be
// opened; any read, write, stack or close failure); DataCorruption "unexpected missing document
// in docstore on merge, doc address {}" when the mapping names a segment more often than it has
// alive documents; a source document's read error unchanged. On error the target is incomplete.
TextrixResult<void> merge_stores(const std::vector<StoreMergeSource>& sources, const MergeDocMapping& mapping,
                                 const Directory& directory, const Path& target_path,
                                 const DocStoreSettings& settings);

// The space report of a store component: the sizes of its blocks area and of its skip index.
// Opens a reader without cache and releases it at once. Errors: IoError.
TextrixResult<StoreSpaceUsage> store_space_usage(const FileSlice& store);

}  // namespace textrix
