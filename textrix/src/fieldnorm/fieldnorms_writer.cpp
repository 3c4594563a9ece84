/*
 * Builds one byte buffer per norm-keeping field, indexed by document id, and writes the buffers
 * out as sub-files keyed by field id. The type check decides once, at construction, which fields
 * get a buffer; recording and serialising then skip the slots left empty. A buffer's size is
 * always the lowest document id it still accepts, which is what ties recording, padding and the
 * final length together.
 */
#include "textrix/src/fieldnorm/fieldnorms_writer.hpp"

#include "textrix/common/panic.hpp"
#include "textrix/src/fieldnorm/fieldnorm_table.hpp"

namespace textrix {

namespace {
// Room reserved per buffer up front: small segments never reallocate.
constexpr std::size_t kInitialDocs = 1000;
}  // namespace

// Each kind reads its own options struct, and null options count as "no norms". Text asks for the
// flag inside its indexing options, while the other supported kinds need both flags on the options
// themselves.
bool field_keeps_fieldnorms(const FieldType& type) {
  switch (type.kind()) {
    case FieldTypeKind::Str: {
      const TextOptions* o = type.text_options();
      return o != nullptr && o->indexing.has_value() && o->indexing->fieldnorms;
    }
    case FieldTypeKind::U64:
    case FieldTypeKind::I64:
    case FieldTypeKind::F64:
    case FieldTypeKind::Bool: {
      const NumericOptions* o = type.numeric_options();
      return o != nullptr && o->indexed && o->fieldnorms;
    }
    case FieldTypeKind::Date: {
      const DateOptions* o = type.date_options();
      return o != nullptr && o->indexed && o->fieldnorms;
    }
    case FieldTypeKind::Bytes: {
      const BytesOptions* o = type.bytes_options();
      return o != nullptr && o->indexed && o->fieldnorms;
    }
    case FieldTypeKind::IpAddr: {
      const IpAddrOptions* o = type.ip_addr_options();
      return o != nullptr && o->indexed && o->fieldnorms;
    }
    case FieldTypeKind::JsonObject:
    case FieldTypeKind::Facet:
    case FieldTypeKind::TieBreaker:
    case FieldTypeKind::Custom:
      return false;
  }
  // Reached only for a kind that no case names. Leaving out a default label lets the compiler warn
  // when an enumerator is missing from the switch.
  return false;
}

FieldNormsWriter::FieldNormsWriter(const Schema& schema) {
  buffers_.resize(schema.num_fields());
  for (std::size_t i = 0; i < schema.num_fields(); ++i) {
    // The slot stays in place but empty, so a buffer's position remains equal to its field id.
    if (!field_keeps_fieldnorms(schema.fields()[i].type)) continue;
    buffers_[i].emplace();
    buffers_[i]->reserve(kInitialDocs);
  }
}

void FieldNormsWriter::record(std::uint32_t doc, std::uint32_t field, std::uint32_t count) {
  if (field >= buffers_.size() || !buffers_[field]) return;
  std::vector<std::uint8_t>& buf = *buffers_[field];
  // The size is one past the last document held, padding included, so a smaller `doc` already has
  // a byte. With 6 bytes present, document 5 is refused and 6 is accepted.
  if (buf.size() > doc) panic("Cannot register a given fieldnorm twice");
  buf.resize(doc, 0);  // documents without a value in this field: length 0
  buf.push_back(count_to_fieldnorm_id(count));
}

void FieldNormsWriter::fill_up_to_max_doc(std::uint32_t max_doc) {
  for (auto& buf : buffers_) {
    if (buf && buf->size() < max_doc) buf->resize(max_doc, 0);
  }
}

std::expected<void, IoError> FieldNormsWriter::serialize(CompositeFileWriter& writer,
                                                         const std::optional<DocIdRemap>& remap) const {
  // Shared by all fields to reuse its allocation; `bytes` may point into it, so it is refilled
  // only after the previous field has been written.
  std::vector<std::uint8_t> permuted;
  for (std::size_t field = 0; field < buffers_.size(); ++field) {
    if (!buffers_[field]) continue;
    const std::vector<std::uint8_t>& buf = *buffers_[field];
    std::span<const std::uint8_t> bytes = buf;
    if (remap) {
      permuted.clear();
      permuted.reserve(remap->new_to_old.size());
      for (std::uint32_t old_doc : remap->new_to_old) {
        // A buffer that was not padded to the full document count is shorter than the mapping
        // expects and ends up here.
        if (old_doc >= buf.size()) panic("index out of bounds: field norm of an unknown old document");
        permuted.push_back(buf[old_doc]);
      }
      bytes = permuted;
    }
    if (auto written = writer.write_sub_file(static_cast<std::uint32_t>(field), bytes); !written) {
      return std::unexpected(written.error());
    }
  }
  return writer.close();
}

const std::vector<std::uint8_t>* FieldNormsWriter::buffer(std::uint32_t field) const {
  if (field >= buffers_.size() || !buffers_[field]) return nullptr;
  return &*buffers_[field];
}

}  // namespace textrix
