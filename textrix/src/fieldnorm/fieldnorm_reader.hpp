// Readers of the "fieldnorm" component: `FieldNormReaders` over the opened composite, and one
// `FieldNormReader` per field that turns a document id into its field-norm id and length.
//
// Immutable after opening; share between search threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "textrix/common/textrix_error.hpp"
#include "textrix/ownedbytes/file_slice.hpp"
#include "textrix/ownedbytes/owned_bytes.hpp"
#include "textrix/src/directory/composite_file.hpp"
#include "textrix/src/fieldnorm/fieldnorm_table.hpp"

namespace textrix {

class FieldNormReader {
 public:
  // One id per document, from a field's sub-file.
  explicit FieldNormReader(OwnedBytes bytes) : bytes_(std::move(bytes)), num_docs_(bytes_.len()) {}
  // The same id for every one of `num_docs` documents (fields without a sub-file).
  static FieldNormReader constant(std::uint32_t num_docs, std::uint8_t id) {
    FieldNormReader r{OwnedBytes{}};
    r.num_docs_ = num_docs;
    r.constant_id_ = id;
    return r;
  }

  // The field-norm id of `doc`. Fatal for a document at or beyond num_docs() (ids come from the
  // same segment; corrupt section lengths are refused when the reader is opened with a count).
  std::uint8_t fieldnorm_id(std::uint32_t doc) const;
  std::uint32_t fieldnorm(std::uint32_t doc) const { return fieldnorm_id_to_count(fieldnorm_id(doc)); }
  std::uint32_t num_docs() const { return static_cast<std::uint32_t>(num_docs_); }
  bool is_constant() const { return constant_id_.has_value(); }

 private:
  OwnedBytes bytes_;
  std::size_t num_docs_ = 0;
  std::optional<std::uint8_t> constant_id_;
};

class FieldNormReaders {
 public:
  // Opens the component body (footer already removed). Errors: the composite file's, as IoError.
  static TextrixResult<FieldNormReaders> open(const FileSlice& body);

  // The reader of `field`, or nothing when the field has no sub-file. Errors: read failures.
  TextrixResult<std::optional<FieldNormReader>> get_field(std::uint32_t field) const;
  // Same, but a sub-file whose length is not `num_docs` is DataCorruption rather than a reader
  // that would index past its bytes later.
  TextrixResult<std::optional<FieldNormReader>> get_field_checked(std::uint32_t field,
                                                                  std::uint32_t num_docs) const;

 private:
  std::shared_ptr<const CompositeFile> composite_;
};

}  // namespace textrix
