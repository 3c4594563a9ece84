// `FastFieldsWriter`: the fast-field half of a segment writer. Built once from the schema, it
// turns each document's fast-field values into column operations of one `ColumnarWriter`: one
// column per fast field, named after the field, plus the columns that JSON object values create
// under their JSON paths. At the end of the segment its columnar writer is serialised into the
// segment's "fast" file.
//
// What construction registers: text (fast option set) Str; u64 U64; i64 I64; f64 F64; bool
// Bool; date DateTime; facet Str with values sorted within each document; bytes Bytes; ip_addr
// IpAddr; tie_breaker an I64 column the serialiser fills itself; json_object nothing (its
// columns appear with its values); custom never.
//
// Values are recorded by their own kind, not by the schema type: text through the field's fast
// tokenizer (one value per token) unless it is "raw"; dates truncated toward zero to the field's
// precision (dates inside JSON objects are not); arrays element by element; an object under any
// fast field as JSON under the field's name, 20 levels deep at most.
//
// One indexing thread owns a writer. Documents get ids 0, 1, 2, ... in order of `add_document`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "textrix/columnar/writer/columnar_writer.hpp"
#include "textrix/common/json_path_writer.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/src/schema/default_document.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/schema/value_view.hpp"
#include "textrix/src/tokenizer/analyzer.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace textrix::fastfield {

// Levels of a JSON value below a field's top-level members that are still recorded.
inline constexpr std::uint32_t kJsonDepthBudget = 20;

class FastFieldsWriter {
 public:
  // Error: InvalidArgument "Tokenizer `{}` not found" (text fields) or "Tokenizer {} not found"
  // (json_object fields) for a fast tokenizer the manager does not know.
  static TextrixResult<FastFieldsWriter> from_schema(const Schema& schema,
                                                     const TokenizerManager& tokenizers);

  // Records every fast value of the next document and gives it the next id. Errors: a text or
  // bytes value over 65,535 bytes (IoError), and the unsupported kinds inside a JSON value
  // ("not implemented: ..."); values recorded before the error stay, the id is not taken.
  TextrixResult<void> add_document(const DefaultDocument& document);
  // One value of one field of document `doc`; a field that is not fast is ignored.
  TextrixResult<void> add_doc_value(std::uint32_t doc, Field field, const ValueView& value);

  std::uint64_t mem_usage() const { return columnar_.mem_usage(); }
  // The bytes the columns hold (see ColumnarWriter::used_bytes).
  std::uint64_t used_bytes() const { return columnar_.used_bytes(); }
  std::uint32_t num_docs() const { return num_docs_; }
  columnar::ColumnarWriter& columnar() { return columnar_; }

  // The segment's "fast" file, in the old-to-new document order when one is given.
  std::expected<void, IoError> serialize(
      columnar::ColumnarSink& sink, std::optional<std::span<const std::uint32_t>> old_to_new = std::nullopt,
      const columnar::SerializeOptions& options = {});

 private:
  FastFieldsWriter() = default;
  TextrixResult<void> record_leaf(std::uint32_t doc, std::size_t field, const ValueView& value);

  columnar::ColumnarWriter columnar_;
  std::vector<std::optional<std::string>> fast_names_;  // per field id; absent: ignored
  std::vector<std::unique_ptr<Analyzer>> tokenizers_;   // text and JSON fields with a fast tokenizer
  std::vector<DatePrecision> precisions_;
  std::vector<bool> expand_dots_;
  JsonPathWriter path_;
  std::uint32_t num_docs_ = 0;
};

// Records one value inside a JSON field at the path in `path` (the column name): numbers, bools,
// dates (untruncated) and text; arrays and objects recurse with one unit less of `depth`, and a
// value reached with depth 0 is dropped. Facets, bytes, IP addresses, pre-tokenized text and
// custom values are refused with their "not implemented: ..." texts (InvalidArgument).
TextrixResult<void> record_json_fast_field_value(std::uint32_t doc, const ValueView& value,
                                                 std::uint32_t depth, JsonPathWriter& path,
                                                 columnar::ColumnarWriter& writer, Analyzer* tokenizer);

}  // namespace textrix::fastfield
