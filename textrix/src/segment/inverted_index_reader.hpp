// `InvertedIndexReader`: one indexed field of one segment: its term dictionary, its postings and
// positions data, the record option its postings were written with and its total token count.
// Immutable; shared by the segment reader's cache and every query that uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "textrix/common/textrix_error.hpp"
#include "textrix/src/postings/postings_opening.hpp"
#include "textrix/src/postings/segment_postings.hpp"
#include "textrix/src/termdict/term_dictionary.hpp"

namespace textrix {

class InvertedIndexReader {
 public:
  InvertedIndexReader(TermDictionary terms, FieldPostingsSource source)
      : terms_(std::move(terms)), source_(std::move(source)) {}

  // The reader of a field without terms: the shared empty dictionary, no data, 0 tokens
  // (`empty_inverted_index`). Every look-up finds nothing.
  static InvertedIndexReader empty(RecordOption record);

  const TermDictionary& terms() const { return terms_; }
  RecordOption record_option() const { return source_.record; }
  std::uint64_t total_num_tokens() const { return source_.total_tokens; }
  const FieldPostingsSource& source() const { return source_; }

  // The term info of a dictionary key (term bytes after the type code), or nothing.
  TextrixResult<std::optional<TermInfo>> get_term_info(std::string_view key) const;
  // A postings cursor for `info`, limited to what the field recorded.
  TextrixResult<SegmentPostings> read_postings_from_terminfo(const TermInfo& info,
                                                             RecordOption requested) const;
  // The cursor of `key`, or nothing when the term is absent.
  TextrixResult<std::optional<SegmentPostings>> read_postings(std::string_view key,
                                                              RecordOption requested) const;
  // The document frequency of `key` (0 when absent).
  TextrixResult<std::uint32_t> doc_freq(std::string_view key) const;

 private:
  TermDictionary terms_;
  FieldPostingsSource source_;
};

}  // namespace textrix
