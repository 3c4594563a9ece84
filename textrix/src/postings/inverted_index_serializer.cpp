#include "textrix/src/postings/inverted_index_serializer.hpp"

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

InvertedIndexSerializer::InvertedIndexSerializer(CompositeFileWriter terms, CompositeFileWriter postings,
                                                 CompositeFileWriter positions, Schema schema)
    : terms_(std::move(terms)),
      postings_(std::move(postings)),
      positions_(std::move(positions)),
      schema_(std::move(schema)) {}

std::expected<FieldSerializer, IoError> InvertedIndexSerializer::new_field(
    std::uint32_t field, std::uint64_t total_tokens, std::optional<FieldNormReader> fieldnorms) {
  const FieldEntry& entry = schema_.get_field_entry(Field{field});  // fatal beyond the schema
  terms_.start_sub_file(field);
  postings_.start_sub_file(field);
  positions_.start_sub_file(field);
  return FieldSerializer::open(FieldSerializerParts{&terms_, &postings_, &positions_},
                               postings_record_option(entry.type), total_tokens, std::move(fieldnorms),
                               &weights_, packer_);
}

std::expected<void, IoError> InvertedIndexSerializer::close() {
  if (auto c = terms_.close(); !c) return c;
  if (auto c = postings_.close(); !c) return c;
  return positions_.close();
}

}  // namespace textrix
