// `InvertedIndexSerializer`: writes the inverted index of one segment into its "term", "idx" and
// "pos" component files, one field at a time in increasing field order, each field in its own
// section (field, 0) of all three. The "fieldnorm" component is written before it (field norms
// feed the block-max data).
//
// Calling order: `new_field` -> (terms through the returned `FieldSerializer`) -> its `close`, for
// each field with terms; then `close` once, which writes the three offset tables. One thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "textrix/common/io_error.hpp"
#include "textrix/src/directory/composite_file.hpp"
#include "textrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "textrix/src/postings/bitpacker4x.hpp"
#include "textrix/src/postings/block_max_weight.hpp"
#include "textrix/src/postings/field_serializer.hpp"
#include "textrix/src/schema/schema.hpp"

namespace textrix {

// The extensions of the inverted index's component files, in this order.
inline constexpr std::string_view kInvertedIndexExtensions[] = {"fieldnorm", "term", "idx", "pos"};

// The record option the postings of a field are written with: the indexing options' record for
// "text" and "json_object" ("basic" without indexing options), "basic" for every other type.
RecordOption postings_record_option(const FieldType& type);

// Whether a field keeps the pairs of adjacent common words (common_pairs.hpp): a "text" field
// that records positions.
bool field_keeps_pairs(const FieldType& type);

class InvertedIndexSerializer {
 public:
  InvertedIndexSerializer(CompositeFileWriter terms, CompositeFileWriter postings,
                          CompositeFileWriter positions, Schema schema);

  // Block-max weights of terms (none by default: block-max bytes are 0).
  void set_block_max_weights(BlockMaxWeightFactory factory) { weights_ = std::move(factory); }
  // The bit-packer implementation (the best available by default; tests pin each).
  void set_packer(BitPacker4x packer) { packer_ = packer; }

  // Starts sections (field, 0) and returns the field's serializer, which borrows this object.
  // Fatal: a field beyond the schema; a field opened twice ("assertion failed:
  // !self.offsets.iter().any(|el| el.0 == file_addr)"). Errors: write errors.
  std::expected<FieldSerializer, IoError> new_field(std::uint32_t field, std::uint64_t total_tokens,
                                                    std::optional<FieldNormReader> fieldnorms);

  // Starts the pair sections (field, 1) of the three files, writes the word list's fingerprint
  // to the "pos" one, and returns a serializer of pair terms (their keys without the field id),
  // written with frequencies and no positions. `total_tokens` is the field's own: the block
  // maxima are chosen under the field's average length, as the phrase is scored.
  std::expected<FieldSerializer, IoError> new_pair_field(std::uint32_t field, std::uint64_t total_tokens,
                                                         std::optional<FieldNormReader> fieldnorms);

  // Closes "term", "idx" and "pos" in that order; returns the first error.
  std::expected<void, IoError> close();

 private:
  CompositeFileWriter terms_;
  CompositeFileWriter postings_;
  CompositeFileWriter positions_;
  Schema schema_;
  BlockMaxWeightFactory weights_;
  BitPacker4x packer_;
};

}  // namespace textrix
