/*
 * Looks terms up in one field's dictionary and opens postings cursors from the term infos found
 * there. The key-based calls go through get_term_info, so a dictionary failure reaches the caller
 * as the same I/O error from each of them.
 */
#include "textrix/src/segment/inverted_index_reader.hpp"

namespace textrix {

InvertedIndexReader InvertedIndexReader::empty(RecordOption record) {
  FieldPostingsSource source;
  source.record = record;
  return InvertedIndexReader(TermDictionary::empty(), std::move(source));
}

TextrixResult<std::optional<TermInfo>> InvertedIndexReader::get_term_info(std::string_view key) const {
  auto info = terms_.get(key);
  if (!info) return fail(TextrixError::io(info.error()));
  return *info;
}

TextrixResult<SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(
    const TermInfo& info, RecordOption requested) const {
  // The `textrix::` qualifier is needed: unqualified, the name would find this two-parameter
  // member, which hides the free function.
  return textrix::read_postings_from_terminfo(source_, info, requested);
}

TextrixResult<std::optional<SegmentPostings>> InvertedIndexReader::read_postings(
    std::string_view key, RecordOption requested) const {
  auto info = get_term_info(key);
  if (!info) return fail(info.error());
  // A failed look-up has already returned above; an absent key is a success that holds nothing.
  if (!info->has_value()) return std::optional<SegmentPostings>();
  auto cursor = read_postings_from_terminfo(**info, requested);
  if (!cursor) return fail(cursor.error());
  return std::optional<SegmentPostings>(std::move(*cursor));
}

TextrixResult<std::uint32_t> InvertedIndexReader::doc_freq(std::string_view key) const {
  auto info = get_term_info(key);
  if (!info) return fail(info.error());
  return info->has_value() ? (*info)->doc_freq : 0u;
}

}  // namespace textrix
