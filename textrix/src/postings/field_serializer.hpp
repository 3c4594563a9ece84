// `FieldSerializer`: writes the terms of one field, in strictly increasing key order, into the
// field's sections of the "term", "idx" and "pos" composite files.
//
// Per term (see doc/postings_format.md):
//   "idx"  [VInt skip length, skip entries] when doc_freq >= 128; the full blocks (doc block, then
//          tf block when the term has frequencies); the VInt tail (doc deltas, then tfs)
//   "pos"  (position fields only) VInt number of full position blocks, their widths, the packed
//          blocks, the VInt tail
//   "term" the term dictionary (FST key -> ordinal, then the term-info store), written at `close`
// The "idx" section starts with u64 total_tokens; term-info postings ranges are relative to the
// bytes after it, positions ranges to the start of the "pos" section.
//
// Calling order: (`new_term`, `write_doc`*, `close_term`)* then `close`. Nothing of a term reaches
// the files before its `close_term`. Borrows the composite writers of its
// `InvertedIndexSerializer`; one field at a time, one thread.
//
// Errors: write errors of the composite writers, and a key not above the previous one (InvalidInput
// "term keys must be strictly increasing"), returned as I/O errors.
// Fatal: `new_term` while a term is open ("Called new_term, while the previous term was not
// closed."), a document bit width of 32 ("bitwidth needs to be less than 32, but got {}"), a
// position count different from the tf, a doc id beyond the field-norm reader.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/src/directory/composite_file.hpp"
#include "textrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "textrix/src/postings/block_encoder.hpp"
#include "textrix/src/postings/block_max_weight.hpp"
#include "textrix/src/postings/doc_id.hpp"
#include "textrix/src/schema/field_type.hpp"
#include "textrix/src/termdict/term_dictionary_builder.hpp"
#include "textrix/src/termdict/term_info.hpp"

namespace textrix {

struct FieldSerializerParts {
  CompositeFileWriter* terms = nullptr;
  CompositeFileWriter* postings = nullptr;
  CompositeFileWriter* positions = nullptr;
};

class FieldSerializer {
 public:
  // Created by `InvertedIndexSerializer::new_field`, which has started the three sections.
  static std::expected<FieldSerializer, IoError> open(FieldSerializerParts parts, RecordOption record,
                                                      std::uint64_t total_tokens,
                                                      std::optional<FieldNormReader> fieldnorms,
                                                      const BlockMaxWeightFactory* weights,
                                                      BitPacker4x packer);

  // Opens a term. `has_term_freqs` says whether this term's tfs are written (only when the field
  // records them); `term_doc_freq` feeds the block-max weight.
  std::expected<void, IoError> new_term(std::span<const std::uint8_t> key, std::uint32_t term_doc_freq,
                                        bool has_term_freqs);
  // Adds a document of the open term (strictly increasing ids); `position_deltas` must hold `tf`
  // values in a position field and is ignored otherwise.
  void write_doc(DocId doc, std::uint32_t tf, std::span<const std::uint32_t> position_deltas);
  // Writes the open term (nothing when none is open).
  std::expected<void, IoError> close_term();
  // Closes an open term and writes the term dictionary.
  std::expected<void, IoError> close();

  RecordOption record_option() const { return record_; }

 private:
  FieldSerializer() = default;
  void write_full_block();
  void choose_block_max(std::uint8_t* fieldnorm_id, std::uint32_t* tf) const;
  void flush_positions_block();

  FieldSerializerParts parts_;
  RecordOption record_ = RecordOption::Basic;
  std::optional<FieldNormReader> fieldnorms_;
  const BlockMaxWeightFactory* weights_ = nullptr;
  std::optional<BlockMaxNormalization> term_weight_;  // the open term's, if any
  float average_fieldnorm_ = 0;
  BlockEncoder encoder_;
  std::uint64_t data_start_ = 0;  // "idx" offset right after the total_tokens header

  // The open term.
  bool term_open_ = false;
  bool term_has_freqs_ = false;
  std::string key_;
  std::string last_key_;
  bool has_last_key_ = false;
  TermInfo info_;
  std::vector<std::uint8_t> postings_buf_;
  std::vector<std::uint8_t> skip_buf_;
  alignas(16) std::array<std::uint32_t, POSTINGS_BLOCK_LEN> block_docs_{};
  alignas(16) std::array<std::uint32_t, POSTINGS_BLOCK_LEN> block_tfs_{};
  std::size_t block_len_ = 0;
  DocId last_doc_in_block_ = 0;

  // Positions of the open term (position fields only).
  BlockEncoder positions_encoder_;
  alignas(16) std::array<std::uint32_t, POSTINGS_BLOCK_LEN> pending_positions_{};
  std::size_t pending_len_ = 0;
  std::vector<std::uint8_t> position_widths_;
  std::vector<std::uint8_t> position_data_;
  std::uint64_t positions_written_ = 0;

  TermDictionaryBuilder dictionary_;
};

}  // namespace textrix
