// Opening a term's postings from its `TermInfo`: choosing the record option actually used,
// separating the skip data from the blocks, and opening the positions reader.
//
// A term's postings bytes: when doc_freq >= 128, a VInt skip length S, S bytes of skip entries
// (5, 8 or 12 bytes per full block), then the blocks; otherwise the blocks alone. Its positions
// bytes: see PositionReader.
//
// Errors: ranges outside the field's data (I/O errors of the file slices); a skip length beyond
// the bytes, skip data that is not one whole entry per full block, a positions block count beyond
// the bytes, or a corrupt first block (DataCorruption). Opening only reads shared immutable
// slices: any number of threads may open postings of one segment at once.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"
#include "textrix/src/directory/composite_file.hpp"
#include "textrix/src/postings/segment_postings.hpp"
#include "textrix/src/schema/field_type.hpp"
#include "textrix/src/termdict/term_info.hpp"

namespace textrix {

// The postings of one field of one segment: its "idx" data after the total_tokens header (term
// postings ranges are relative to it), its "pos" section and its record option.
struct FieldPostingsSource {
  FileSlice postings;
  FileSlice positions;
  RecordOption record = RecordOption::Basic;
  std::uint64_t total_tokens = 0;
};

// Opens a field's sections of the "idx" and "pos" composites. A field without an "idx" section
// (no terms) gives empty slices. Errors: an "idx" section under 8 bytes (DataCorruption), read
// failures.
TextrixResult<FieldPostingsSource> open_field_postings_source(const CompositeFile& postings,
                                                              const CompositeFile& positions,
                                                              std::uint32_t field, RecordOption record,
                                                              std::uint64_t index = 0);

// The option a cursor is opened with: the field's option limits the request.
RecordOption effective_record_option(RecordOption field, RecordOption requested);

// (skip bytes, block bytes): no skip bytes below 128 documents.
TextrixResult<std::pair<std::optional<OwnedBytes>, OwnedBytes>> split_skips_and_postings(
    std::uint32_t doc_freq, OwnedBytes bytes);

TextrixResult<BlockSegmentPostings> read_block_postings_from_terminfo(const FieldPostingsSource& source,
                                                                      const TermInfo& info,
                                                                      RecordOption requested,
                                                                      BitPacker4x packer = BitPacker4x());

TextrixResult<SegmentPostings> read_postings_from_terminfo(const FieldPostingsSource& source,
                                                           const TermInfo& info, RecordOption requested,
                                                           BitPacker4x packer = BitPacker4x());

}  // namespace textrix
