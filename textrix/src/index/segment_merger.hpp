// `open_index_merger` and `merge_segments`: several segments of one index become one new segment.
//
// Opening takes a reader on every source segment that still has an alive document (a segment
// whose documents are all deleted is left out), orders the readers (by their smallest sort value
// when the index is sorted by a numerical field) and checks the limits. Merging computes the
// order of the documents in the new segment -- the readers' alive documents one after another,
// or, for a sorted index whose segments overlap, a k-way merge by the sort field -- and then lets
// each plugin (the three built-ins, then the registered ones) write its components of the new
// segment. The merger writes no file itself and never changes a source segment; on failure the
// new segment's files are incomplete and belong to no meta (garbage collection removes them).
// Runs on one merge thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/index/index.hpp"
#include "textrix/src/segment/plugin_merge.hpp"

namespace textrix {

// More documents than a segment can hold.
inline constexpr std::uint64_t kMaxMergedDocs = std::uint64_t{1} << 31;

struct OpenMerge {
  std::vector<std::shared_ptr<SegmentReader>> readers;  // in merge order
  std::vector<SegmentPluginPtr> plugins;                // registered (custom) plugins
  IndexSettings index_settings;
  Schema schema = SchemaBuilder{}.build();
  std::uint32_t max_doc = 0;  // alive documents of all readers
};

// `alive_sets`, when not empty, holds one optional further restriction per segment. Errors: a
// source's opening error; FieldNotFound (sort field); SchemaError "Fast field not available:
// '{}'"; InvalidArgument "The segment resulting from this merge would have {} docs,which exceeds
// the limit {}."; InvalidArgument "Attempt to merge segments whose source indices register
// different plugin sets".
TextrixResult<OpenMerge> open_index_merger(const Schema& schema, const IndexSettings& settings,
                                           std::span<const Segment> segments,
                                           std::span<const std::optional<AliveBitSet>> alive_sets = {});

// The document order of the merged segment (first phase of `merge_segments`).
TextrixResult<MergeDocIdMapping> merge_doc_id_mapping(const OpenMerge& merge);

// Writes the merged segment `target`; answers its document count. Errors: those of the order and
// the first failing plugin's (later plugins do not run).
TextrixResult<std::uint32_t> merge_segments(OpenMerge merge, const Segment& target);

}  // namespace textrix
