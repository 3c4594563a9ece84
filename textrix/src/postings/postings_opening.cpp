/*
 * Turns a term's entry in the dictionary into cursors over its bytes. The field's sections are
 * opened once into a source, and each term then cuts its own ranges out of that source: the
 * postings range is split into skip data and blocks, and the positions range goes to a
 * PositionReader. The record option is narrowed first, and the narrowed value decides both how
 * frequencies are treated and whether positions are read at all.
 */
#include "textrix/src/postings/postings_opening.hpp"

#include <fmt/format.h>

#include "textrix/common/vint.hpp"
#include "textrix/src/postings/skip_entry.hpp"

namespace textrix {

TextrixResult<FieldPostingsSource> open_field_postings_source(const CompositeFile& postings,
                                                              const CompositeFile& positions,
                                                              std::uint32_t field, RecordOption record,
                                                              std::uint64_t index) {
  FieldPostingsSource source;
  source.record = record;
  // Without this section the token count stays 0 and the postings slice stays as
  // default-constructed, which is not an error.
  if (const std::optional<FileSlice> idx = postings.open_sub_file(field, index)) {
    if (idx->len() < 8)
      return fail(TextrixError::corruption("postings section shorter than its 8-byte header"));
    auto header = idx->read_bytes_slice(0, 8);
    if (!header) return fail(TextrixError::io(header.error()));
    source.total_tokens = *header->read_u64();
    source.postings = idx->slice_from(8);
  }
  if (const std::optional<FileSlice> pos = positions.open_sub_file(field, index)) source.positions = *pos;
  return source;
}

RecordOption effective_record_option(RecordOption field, RecordOption requested) {
  switch (field) {
    case RecordOption::Basic:
      return RecordOption::Basic;
    case RecordOption::WithFreqs:
      // The result is never richer than the field: a request for positions on a WithFreqs field
      // gives WithFreqs. Callers have to go by the result and not by what they asked for.
      return requested == RecordOption::Basic ? RecordOption::Basic : RecordOption::WithFreqs;
    case RecordOption::WithFreqsAndPositions:
      return requested;
  }
  return RecordOption::Basic;
}

TextrixResult<std::pair<std::optional<OwnedBytes>, OwnedBytes>> split_skips_and_postings(
    std::uint32_t doc_freq, OwnedBytes bytes) {
  using Split = std::pair<std::optional<OwnedBytes>, OwnedBytes>;
  // Below one full block no skip length is stored, so reading a VInt here would consume the start
  // of the postings.
  if (doc_freq < POSTINGS_BLOCK_LEN) return Split{std::nullopt, std::move(bytes)};
  std::span<const std::uint8_t> cursor = bytes.as_slice();
  const auto skip_len_read = read_vint_u64(cursor);
  if (!skip_len_read) return fail(TextrixError::corruption("skip length cut short"));
  const std::uint64_t skip_len = *skip_len_read;
  const std::size_t pos = bytes.len() - cursor.size();
  // Comparing with the bytes left, and not adding pos to skip_len, keeps a huge announced length
  // from wrapping around.
  if (skip_len > bytes.len() - pos) {
    return fail(TextrixError::corruption(
        fmt::format("skip data of {} bytes in a term of {} bytes", skip_len, bytes.len())));
  }
  return Split{bytes.slice(pos, pos + skip_len), bytes.slice(pos + skip_len, bytes.len())};
}

TextrixResult<BlockSegmentPostings> read_block_postings_from_terminfo(const FieldPostingsSource& source,
                                                                      const TermInfo& info,
                                                                      RecordOption requested,
                                                                      BitPacker4x packer) {
  auto bytes = source.postings.read_bytes_slice(info.postings_start, info.postings_end);
  if (!bytes) return fail(TextrixError::io(bytes.error()));
  auto split = split_skips_and_postings(info.doc_freq, std::move(*bytes));
  if (!split) return fail(split.error());
  auto& [skip, blocks] = *split;

  RecordOption layout = source.record;
  if (skip) {
    // With doc_freq 300 there are 2 full blocks. Skip data of 10 bytes is below 16, so the layout
    // becomes Basic, and the next check then demands exactly 2 * 5 bytes.
    const std::uint64_t full_blocks = info.doc_freq / POSTINGS_BLOCK_LEN;
    // Terms written without frequencies in a field that records them have 5-byte entries.
    if (skip->len() < 8 * full_blocks) layout = RecordOption::Basic;
    if (skip->len() != full_blocks * SkipEntry::encoded_len(layout)) {
      return fail(
          TextrixError::corruption(fmt::format("skip data of {} bytes for {} full blocks of {}-byte entries",
                                               skip->len(), full_blocks, SkipEntry::encoded_len(layout))));
    }
  }
  // None means the layout holds no frequencies. Skip means it holds them but the caller did not
  // ask for them, so the cursor still has to be told they are there.
  FreqMode mode = FreqMode::None;
  if (layout != RecordOption::Basic)
    mode = requested != RecordOption::Basic ? FreqMode::Read : FreqMode::Skip;
  return BlockSegmentPostings::open(info.doc_freq, std::move(blocks), skip ? std::move(*skip) : OwnedBytes(),
                                    layout, mode, packer);
}

TextrixResult<SegmentPostings> read_postings_from_terminfo(const FieldPostingsSource& source,
                                                           const TermInfo& info, RecordOption requested,
                                                           BitPacker4x packer) {
  // Both the block cursor and the positions test below use the narrowed option, so the two agree.
  const RecordOption effective = effective_record_option(source.record, requested);
  auto block = read_block_postings_from_terminfo(source, info, effective, packer);
  if (!block) return fail(block.error());
  std::optional<PositionReader> positions;
  // For lesser options the positions range is never read and the cursor gets an empty optional.
  if (effective == RecordOption::WithFreqsAndPositions) {
    auto bytes = source.positions.read_bytes_slice(info.positions_start, info.positions_end);
    if (!bytes) return fail(TextrixError::io(bytes.error()));
    auto reader = PositionReader::open(std::move(*bytes), packer);
    if (!reader) return fail(reader.error());
    positions = std::move(*reader);
  }
  return SegmentPostings(std::move(*block), std::move(positions));
}

}  // namespace textrix
