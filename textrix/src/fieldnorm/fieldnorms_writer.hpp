// `FieldNormsWriter`: collects one field-norm byte per document for every field that keeps field
// norms while a segment is built, and writes them as the segment's "fieldnorm" component: a
// composite file with one sub-file (field, 0) per such field, holding exactly one byte per
// document and nothing else.
//
// Fields with an entry: "text" with indexing options whose "fieldnorms" flag is set; "u64",
// "i64", "f64", "bool", "date", "bytes", "ip_addr" with both "indexed" and "fieldnorms" set.
// Never "json_object", "facet", "tie_breaker" or "custom".
//
// Calling order: `record` for documents in increasing id order, `fill_up_to_max_doc`, then
// `serialize` once. Belongs to one segment writer on one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "textrix/common/io_error.hpp"
#include "textrix/src/directory/composite_file.hpp"
#include "textrix/src/fieldnorm/doc_id_remap.hpp"
#include "textrix/src/schema/schema.hpp"

namespace textrix {

class FieldNormsWriter {
 public:
  // Entries for `schema` as described above (`fieldnorms_writer_for_segment`).
  explicit FieldNormsWriter(const Schema& schema);

  // Records `count` (compressed to its id) as field `field`'s norm of `doc`. Documents skipped
  // before `doc` get id 0. Ignored, silently, for fields without an entry or beyond the schema.
  // Fatal: "Cannot register a given fieldnorm twice" when `doc` is at or before a document
  // already recorded for the field.
  void record(std::uint32_t doc, std::uint32_t field, std::uint32_t count);

  // Pads every buffer with 0 bytes up to `max_doc` bytes; never shortens one.
  void fill_up_to_max_doc(std::uint32_t max_doc);

  // Writes each buffer (permuted into the new order when `remap` is given) as sub-file
  // (field, 0), in field order, then closes the composite. Returns the writer's first I/O error.
  // Fatal: an old id of the mapping outside a buffer.
  std::expected<void, IoError> serialize(CompositeFileWriter& writer,
                                         const std::optional<DocIdRemap>& remap) const;

  // The buffer of a field (nullptr when it has no entry).
  const std::vector<std::uint8_t>* buffer(std::uint32_t field) const;

 private:
  std::vector<std::optional<std::vector<std::uint8_t>>> buffers_;  // by field id
};

// Whether a field of this type keeps field norms.
bool field_keeps_fieldnorms(const FieldType& type);

}  // namespace textrix
