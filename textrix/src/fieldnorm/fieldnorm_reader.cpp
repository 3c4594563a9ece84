/*
 * Reads stored field norms back in two steps: opening parses the composite once, then each field
 * lookup reads that field's bytes and wraps them in a reader that answers by plain indexing. A
 * field without a sub-file comes back as an empty optional inside a successful result, so callers
 * test both layers.
 */
#include "textrix/src/fieldnorm/fieldnorm_reader.hpp"

#include <fmt/format.h>

#include "textrix/common/panic.hpp"

namespace textrix {

std::uint8_t FieldNormReader::fieldnorm_id(std::uint32_t doc) const {
  // A constant reader holds no bytes, so this has to come before the bounds check, which would
  // otherwise panic for every document.
  if (constant_id_) return *constant_id_;
  if (doc >= bytes_.len()) {
    panic(fmt::format("index out of bounds: the len is {} but the index is {}", bytes_.len(), doc));
  }
  return bytes_[doc];
}

TextrixResult<FieldNormReaders> FieldNormReaders::open(const FileSlice& body) {
  auto composite = CompositeFile::open_or_error(body);
  if (!composite) return fail(composite.error());
  FieldNormReaders readers;
  readers.composite_ = std::move(*composite);
  return readers;
}

TextrixResult<std::optional<FieldNormReader>> FieldNormReaders::get_field(std::uint32_t field) const {
  const std::optional<FileSlice> slice = composite_->open_sub_file(field);
  if (!slice) return std::optional<FieldNormReader>();
  auto bytes = read_slice_or_error(*slice);
  if (!bytes) return fail(bytes.error());
  return std::optional<FieldNormReader>(FieldNormReader(std::move(*bytes)));
}

TextrixResult<std::optional<FieldNormReader>> FieldNormReaders::get_field_checked(
    std::uint32_t field, std::uint32_t num_docs) const {
  auto reader = get_field(field);
  // Read errors and an absent sub-file pass through unchanged; only a present reader has a length
  // to compare.
  if (!reader || !reader->has_value()) return reader;
  if ((*reader)->num_docs() != num_docs) {
    return fail(TextrixError::corruption(fmt::format("field norms of field {} hold {} bytes for {} documents",
                                                     field, (*reader)->num_docs(), num_docs)));
  }
  return reader;
}

}  // namespace textrix
