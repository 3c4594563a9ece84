/*
 * Records the fast values of documents into a columnar writer and serialises them. from_schema
 * prepares per-field tables indexed by field id, and add_document then sends each value through
 * add_doc_value to record_leaf or, for objects, to record_json_fast_field_value. Plain fields use
 * the field name as column name, while JSON members get one built from their path. Document ids
 * are handed out in call order, and serialize passes on their count.
 */
#include "textrix/src/fastfield/fast_fields_writer.hpp"

#include <fmt/format.h>

#include "textrix/columnar/reader/column_type.hpp"
#include "textrix/src/fastfield/messages.hpp"

namespace textrix::fastfield {
namespace {

using columnar::ColumnValueType;
using columnar::NumericalValue;

// Nanoseconds per unit of each precision: seconds, milliseconds, microseconds, nanoseconds.
constexpr std::int64_t kPrecisionNanos[] = {1'000'000'000, 1'000'000, 1'000, 1};

// The precision indexes the table above, so the enumerators must keep the table's order. With
// milliseconds, 1'999'999'999 becomes 1'999'000'000; with seconds, -1'500'000'000 becomes
// -1'000'000'000.
std::int64_t truncate_to(std::int64_t nanos, DatePrecision precision) {
  const std::int64_t unit = kPrecisionNanos[static_cast<std::size_t>(precision)];
  return nanos / unit * unit;  // C++ division truncates toward zero, as the precision asks
}

// Lifts a sink or writer error into the TextrixError that the recording functions return.
TextrixResult<void> io(std::expected<void, IoError> result) {
  if (!result) return std::unexpected(TextrixError::io(result.error()));
  return {};
}

TextrixResult<void> record_text(columnar::ColumnarWriter& writer, std::uint32_t doc, std::string_view column,
                                std::string_view text, Analyzer* tokenizer) {
  // No tokenizer means the raw one: the whole text is a single value. Otherwise each token becomes
  // a value of its own under the same document, so a text may add several values or none.
  if (tokenizer == nullptr) return io(writer.record_str(doc, column, text));
  auto stream = tokenizer->token_stream(text);
  while (stream->advance()) {
    if (auto recorded = io(writer.record_str(doc, column, stream->token().text)); !recorded) return recorded;
  }
  return {};
}

columnar::Ipv6Addr to_ip(const Ipv6Octets& octets) {
  columnar::Ipv6Addr address;
  // Octets keep their order; the target must be at least as long as the source, as std::copy
  // checks no bounds.
  std::copy(octets.begin(), octets.end(), address.begin());
  return address;
}

}  // namespace

TextrixResult<FastFieldsWriter> FastFieldsWriter::from_schema(const Schema& schema,
                                                              const TokenizerManager& tokenizers) {
  FastFieldsWriter writer;
  const std::size_t n = schema.num_fields();
  // All four tables get one slot per field, so that a field id can index each of them. An empty
  // fast name marks a field whose values are skipped.
  writer.fast_names_.resize(n);
  writer.tokenizers_.resize(n);
  writer.precisions_.assign(n, DatePrecision::Seconds);
  writer.expand_dots_.assign(n, false);
  auto& columnar = writer.columnar_;
  for (std::size_t id = 0; id < n; ++id) {
    const FieldEntry& entry = schema.fields()[id];
    const FieldType& type = entry.type;
    const FieldTypeKind kind = type.kind();
    if (kind == FieldTypeKind::TieBreaker) {
      // Filled by the serialiser; the field gets no fast name, so its values are ignored.
      columnar.record_tie_breaker_column(entry.name);
      continue;
    }
    // Facets are fast without asking their options; Custom is ruled out before is_fast() is
    // called.
    const bool fast = kind == FieldTypeKind::Facet || (kind != FieldTypeKind::Custom && type.is_fast());
    if (!fast) continue;
    writer.fast_names_[id] = entry.name;
    switch (kind) {
      case FieldTypeKind::Str:
      case FieldTypeKind::JsonObject: {
        const auto& fast_options =
            kind == FieldTypeKind::Str ? type.text_options()->fast : type.json_object_options()->fast;
        const std::string name = fast_options.tokenizer.value_or(std::string(kRawTokenizerName));
        // The raw tokenizer is not looked up: its slot stays null, which record_text reads as
        // "record the text whole". Any other name must be known to the manager, or building the
        // writer fails here and not at the first document.
        if (name != kRawTokenizerName) {
          auto analyzer = tokenizers.get(name);
          if (!analyzer) {
            const auto text = kind == FieldTypeKind::Str ? messages::kTextTokenizerNotFound
                                                         : messages::kJsonTokenizerNotFound;
            return std::unexpected(TextrixError::invalid_argument(fmt::format(fmt::runtime(text), name)));
          }
          writer.tokenizers_[id] = std::move(analyzer);
        }
        if (kind == FieldTypeKind::Str) {
          columnar.record_column_type(entry.name, ColumnValueType::Str, false);
        } else {
          // No column is declared for a JSON field, since its column names depend on the paths met
          // in the documents.
          writer.expand_dots_[id] = type.json_object_options()->expand_dots_enabled;
        }
        break;
      }
      case FieldTypeKind::U64:
        columnar.record_column_type(entry.name, ColumnValueType::U64, false);
        break;
      case FieldTypeKind::I64:
        columnar.record_column_type(entry.name, ColumnValueType::I64, false);
        break;
      case FieldTypeKind::F64:
        columnar.record_column_type(entry.name, ColumnValueType::F64, false);
        break;
      case FieldTypeKind::Bool:
        columnar.record_column_type(entry.name, ColumnValueType::Bool, false);
        break;
      case FieldTypeKind::Date:
        // Other fields keep the Seconds default from above.
        writer.precisions_[id] = type.date_options()->precision;
        columnar.record_column_type(entry.name, ColumnValueType::DateTime, false);
        break;
      case FieldTypeKind::Facet:
        columnar.record_column_type(entry.name, ColumnValueType::Str, true);
        break;
      case FieldTypeKind::Bytes:
        columnar.record_column_type(entry.name, ColumnValueType::Bytes, false);
        break;
      case FieldTypeKind::IpAddr:
        columnar.record_column_type(entry.name, ColumnValueType::IpAddr, false);
        break;
      case FieldTypeKind::TieBreaker:
      case FieldTypeKind::Custom:
        break;
    }
  }
  return writer;
}

TextrixResult<void> FastFieldsWriter::add_document(const DefaultDocument& document) {
  // All values of the document share this id, which moves on only after every one was recorded;
  // the first error returns before that.
  const std::uint32_t doc = num_docs_;
  for (std::size_t i = 0; i < document.len(); ++i) {
    const auto [field, value] = document.entry(i);
    if (auto added = add_doc_value(doc, field, value); !added) return added;
  }
  ++num_docs_;  // a document without fast values still takes its id
  return {};
}

TextrixResult<void> FastFieldsWriter::add_doc_value(std::uint32_t doc, Field field, const ValueView& value) {
  // Unknown ids and fields without a fast name are ignored without error, so callers can pass
  // every field of a document.
  if (field.id >= fast_names_.size() || !fast_names_[field.id]) return {};
  switch (value.shape()) {
    // Arrays are flattened into the same column: [1, [2, 3]] records 1, 2 and 3 for the document.
    case ValueView::Shape::Array: {
      auto elements = value.array();
      while (auto element = elements.next()) {
        if (auto added = add_doc_value(doc, field, *element); !added) return added;
      }
      return {};
    }
    case ValueView::Shape::Object: {
      // path_ is reused between values and still holds the last field name, so it is cleared
      // first. Expansion is off while the field name is pushed, so a dot in it stays, and then
      // follows the field's option for the member keys. In field "attrs", {"a": {"b": 7}} records
      // 7 under the segments attrs, a, b.
      path_.clear();
      path_.set_expand_dots(false);
      path_.push(*fast_names_[field.id]);
      path_.set_expand_dots(expand_dots_[field.id]);
      auto members = value.object();
      while (auto member = members.next()) {
        path_.push(member->first);
        auto recorded = record_json_fast_field_value(doc, member->second, kJsonDepthBudget, path_, columnar_,
                                                     tokenizers_[field.id].get());
        // The pop comes before the error test, so the path is back at the field name on either way
        // out.
        path_.pop();
        if (!recorded) return recorded;
      }
      return {};
    }
    case ValueView::Shape::Leaf:
      break;
  }
  return record_leaf(doc, field.id, value);
}

// Requires a field with a fast name, which add_doc_value has checked. The value's own kind selects
// the call, not the field's declared type.
TextrixResult<void> FastFieldsWriter::record_leaf(std::uint32_t doc, std::size_t field,
                                                  const ValueView& value) {
  const std::string& name = *fast_names_[field];
  switch (value.leaf_kind()) {
    case LeafKind::Null:
      return {};
    case LeafKind::Str:
      return record_text(columnar_, doc, name, value.as_str(), tokenizers_[field].get());
    case LeafKind::U64:
      columnar_.record_numerical(doc, name, NumericalValue::u64(value.as_u64()));
      return {};
    case LeafKind::I64:
      columnar_.record_numerical(doc, name, NumericalValue::i64(value.as_i64()));
      return {};
    case LeafKind::F64:
      columnar_.record_numerical(doc, name, NumericalValue::f64(value.as_f64()));
      return {};
    case LeafKind::Date:
      columnar_.record_datetime(doc, name, truncate_to(value.as_date().timestamp_nanos, precisions_[field]));
      return {};
    case LeafKind::Facet:
      return io(columnar_.record_str(doc, name, value.as_facet_encoded()));
    case LeafKind::Bytes:
      return io(columnar_.record_bytes(doc, name, value.as_bytes()));
    case LeafKind::IpAddr:
      columnar_.record_ip(doc, name, to_ip(value.as_ip()));
      return {};
    case LeafKind::Bool:
      columnar_.record_bool(doc, name, value.as_bool());
      return {};
    case LeafKind::PreTokStr: {
      // The tokens are recorded as they come; the field's tokenizer is not applied to them.
      for (const Token& token : value.as_pre_tokenized().tokens) {
        if (auto recorded = io(columnar_.record_str(doc, name, token.text)); !recorded) return recorded;
      }
      return {};
    }
    case LeafKind::Custom:
      break;
  }
  // Reached by Custom leaves only, as every other case returns.
  return std::unexpected(TextrixError::internal_error(std::string(messages::kCustomNotSupported)));
}

std::expected<void, IoError> FastFieldsWriter::serialize(
    columnar::ColumnarSink& sink, std::optional<std::span<const std::uint32_t>> old_to_new,
    const columnar::SerializeOptions& options) {
  // The count comes from num_docs_ and not from the recorded values, so trailing documents without
  // any fast value are still included.
  return columnar_.serialize(num_docs_, old_to_new, sink, options);
}

// Records one JSON value under the current path. Every call leaves path as it found it, also on
// error, because callers go on using it for the next member.
TextrixResult<void> record_json_fast_field_value(std::uint32_t doc, const ValueView& value,
                                                 std::uint32_t depth, JsonPathWriter& path,
                                                 columnar::ColumnarWriter& writer, Analyzer* tokenizer) {
  // Arrays use up depth as objects do. With depth 2, the leaves of [5] are recorded at depth 1,
  // but those of [[5]] arrive at depth 0 and are dropped.
  if (depth == 0) return {};  // deeper levels are dropped without error
  switch (value.shape()) {
    case ValueView::Shape::Array: {
      auto elements = value.array();
      while (auto element = elements.next()) {
        // Elements keep the path of their array, so [{"b": 1}, {"b": 2}] puts both numbers into
        // the same column.
        auto recorded = record_json_fast_field_value(doc, *element, depth - 1, path, writer, tokenizer);
        if (!recorded) return recorded;
      }
      return {};
    }
    case ValueView::Shape::Object: {
      auto members = value.object();
      while (auto member = members.next()) {
        path.push(member->first);
        auto recorded = record_json_fast_field_value(doc, member->second, depth - 1, path, writer, tokenizer);
        path.pop();
        if (!recorded) return recorded;
      }
      return {};
    }
    case ValueView::Shape::Leaf:
      break;
  }
  // A view into path, valid because path is not changed again before the return.
  const std::string_view column = path.as_str();
  auto refuse = [](std::string_view text) -> TextrixResult<void> {
    return std::unexpected(TextrixError::invalid_argument(std::string(text)));
  };
  switch (value.leaf_kind()) {
    case LeafKind::Null:
      return {};
    case LeafKind::U64:
      writer.record_numerical(doc, column, NumericalValue::u64(value.as_u64()));
      return {};
    case LeafKind::I64:
      writer.record_numerical(doc, column, NumericalValue::i64(value.as_i64()));
      return {};
    case LeafKind::F64:
      writer.record_numerical(doc, column, NumericalValue::f64(value.as_f64()));
      return {};
    case LeafKind::Bool:
      writer.record_bool(doc, column, value.as_bool());
      return {};
    case LeafKind::Date:
      // Dates inside JSON keep their full nanoseconds; no precision is applied, unlike in
      // record_leaf.
      writer.record_datetime(doc, column, value.as_date().timestamp_nanos);
      return {};
    case LeafKind::Str:
      return record_text(writer, doc, column, value.as_str(), tokenizer);
    case LeafKind::Facet:
      // Kinds refused here and below give InvalidArgument and so stop the whole add_document call,
      // whereas a null is skipped.
      return refuse(messages::kJsonFacet);
    case LeafKind::Bytes:
      return refuse(messages::kJsonBytes);
    case LeafKind::IpAddr:
      return refuse(messages::kJsonIp);
    case LeafKind::PreTokStr:
      return refuse(messages::kJsonPreTokenized);
    case LeafKind::Custom:
      break;
  }
  return refuse(messages::kJsonCustom);
}

}  // namespace textrix::fastfield
