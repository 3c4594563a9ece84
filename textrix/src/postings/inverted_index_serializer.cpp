/*
 * Starts matching sections in the three composite files for a field and returns a FieldSerializer
 * that writes into them. That serializer holds pointers to this object's writers and weights, so
 * this object must neither move nor go away while one is in use. Ordinary terms and pair terms of
 * a field go through the same FieldSerializer code but land in different sub-files. The final
 * close ends the files themselves, after the last field is done.
 */
#include "textrix/src/postings/inverted_index_serializer.hpp"

#include "textrix/src/postings/common_pairs.hpp"

namespace textrix {

RecordOption postings_record_option(const FieldType& type) {
  if (const TextOptions* t = type.text_options(); t != nullptr) {
    return t->indexing ? t->indexing->record : RecordOption::Basic;
  }
  if (const JsonObjectOptions* j = type.json_object_options(); j != nullptr) {
    return j->indexing ? j->indexing->record : RecordOption::Basic;
  }
  return RecordOption::Basic;
}

bool field_keeps_pairs(const FieldType& type) {
  // The kind test matters: a JSON field may record positions too, yet it keeps no pairs.
  return type.kind() == FieldTypeKind::Str &&
         postings_record_option(type) == RecordOption::WithFreqsAndPositions;
}

InvertedIndexSerializer::InvertedIndexSerializer(CompositeFileWriter terms, CompositeFileWriter postings,
                                                 CompositeFileWriter positions, Schema schema)
    : terms_(std::move(terms)),
      postings_(std::move(postings)),
      positions_(std::move(positions)),
      schema_(std::move(schema)) {}

std::expected<FieldSerializer, IoError> InvertedIndexSerializer::new_field(
    std::uint32_t field, std::uint64_t total_tokens, std::optional<FieldNormReader> fieldnorms) {
  // Looked up first, so a bad field id stops the call before a section is started.
  const FieldEntry& entry = schema_.get_field_entry(Field{field});  // fatal beyond the schema
  terms_.start_sub_file(field);
  postings_.start_sub_file(field);
  positions_.start_sub_file(field);
  return FieldSerializer::open(FieldSerializerParts{&terms_, &postings_, &positions_},
                               postings_record_option(entry.type), total_tokens, std::move(fieldnorms),
                               &weights_, packer_);
}

std::expected<FieldSerializer, IoError> InvertedIndexSerializer::new_pair_field(
    std::uint32_t field, std::uint64_t total_tokens, std::optional<FieldNormReader> fieldnorms) {
  terms_.start_sub_file_at(field, kPairSubFile);
  postings_.start_sub_file_at(field, kPairSubFile);
  positions_.start_sub_file_at(field, kPairSubFile);
  std::uint8_t fingerprint[8];
  const std::uint64_t f = common_words_fingerprint();
  // Least significant byte first, whatever the host's byte order: 0x0102 is written as 02 01
  // followed by six zero bytes.
  for (int i = 0; i < 8; ++i) fingerprint[i] = static_cast<std::uint8_t>(f >> (8 * i));
  // Has to come after the section is started, so that these eight bytes open the pair section.
  if (auto w = positions_.write(fingerprint); !w) return std::unexpected(w.error());
  return FieldSerializer::open(FieldSerializerParts{&terms_, &postings_, &positions_},
                               RecordOption::WithFreqs, total_tokens, std::move(fieldnorms), &weights_,
                               packer_);
}

std::expected<void, IoError> InvertedIndexSerializer::close() {
  // An error returns at once, and this call then leaves the remaining writers unclosed.
  if (auto c = terms_.close(); !c) return c;
  if (auto c = postings_.close(); !c) return c;
  return positions_.close();
}

}  // namespace textrix
