// `ColumnarWriter::serialize`: every column of the writer into one columnar file, in key order.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "textrix/columnar/writer/column_operation.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"
#include "textrix/columnar/writer/columnar_writer_rep.hpp"
#include "textrix/columnar/writer/messages.hpp"
#include "textrix/common/debug_text.hpp"
#include "textrix/common/log.hpp"

namespace textrix::columnar {
namespace {

// `kind` tells which registry and state record to read, `type` is the code that goes into the
// column key; the two are separate because the one numerical registry yields I64, U64 or F64
// columns.
struct ColumnEntry {
  std::string_view name;  // points into a registry's arena
  ColumnValueType type;
  RegistryKind kind;
  Addr state;  // the column's state in its registry
};

std::vector<ColumnEntry> collect_columns(const ColumnarWriter::Rep& rep) {
  std::vector<ColumnEntry> columns;
  for (std::size_t k = 0; k < kNumRegistries; ++k) {
    const auto kind = static_cast<RegistryKind>(k);
    const ArenaHashMap& registry = rep.registries[kind];
    registry.for_each([&](std::span<const std::uint8_t> key, Addr state) {
      const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size());
      ColumnValueType type = ColumnValueType::I64;
      switch (kind) {
        case kNumerical:
          // The numerical type is settled here, before the sort, because its code is part of the
          // key order.
          type = to_column_type(registry.read_value<NumericalColumnWriter>(state).types.resolve());
          break;
        case kDateTime:
          type = ColumnValueType::DateTime;
          break;
        case kBool:
          type = ColumnValueType::Bool;
          break;
        case kIpAddr:
          type = ColumnValueType::IpAddr;
          break;
        case kBytes:
          type = ColumnValueType::Bytes;
          break;
        case kStr:
          type = ColumnValueType::Str;
          break;
        case kNumRegistries:
          break;
      }
      columns.push_back(ColumnEntry{name, type, kind, state});
    });
  }
  // Key order (name, then type code), so that keys reach the dictionary strictly increasing.
  std::sort(columns.begin(), columns.end(), [](const ColumnEntry& a, const ColumnEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    // Decides when one name lives in several registries, such as a Bool and a Str column.
    return a.type < b.type;
  });
  return columns;
}

// The column's state as the plain column writer all kinds share.
ColumnWriter column_state(const ColumnarWriter::Rep& rep, const ColumnEntry& entry) {
  // The state must be read back as the record it was created with: numerical and dictionary
  // columns wrap a ColumnWriter, while DateTime, Bool and IpAddr columns are stored as the bare
  // one.
  const ArenaHashMap& registry = rep.registries[entry.kind];
  switch (entry.kind) {
    case kNumerical:
      return registry.read_value<NumericalColumnWriter>(entry.state).column;
    case kBytes:
    case kStr:
      return registry.read_value<DictColumnWriter>(entry.state).column;
    default:
      return registry.read_value<ColumnWriter>(entry.state);
  }
}

}  // namespace

// Each column is built whole in rep.column_bytes and goes to the sink only once its serialiser has
// succeeded. The buffers in Rep serve one column after another, so each is cleared or refilled
// before it is read.
std::expected<void, IoError> ColumnarWriter::serialize(
    std::uint32_t num_docs, std::optional<std::span<const std::uint32_t>> old_to_new, ColumnarSink& sink,
    const SerializeOptions& options) {
  Rep& rep = *rep_;
  ColumnarOutput output(sink);
  for (const ColumnEntry& entry : collect_columns(rep)) {
    if (entry.name.find('\0') != std::string_view::npos) {
      // 0x00 ends the name inside a column key, so such a name cannot be stored; say so rather
      // than let the values vanish without a trace.
      log_line(LogLevel::warning, "textrix::columnar::writer",
               fmt::format(fmt::runtime(messages::kColumnNameWithNul), debug_quote(entry.name)));
      continue;
    }
    output.begin_column(entry.name, entry.type);
    rep.column_bytes.clear();
    std::expected<void, IoError> written;
    // The kind is tested too, because a Str or Bool column may share the tie-breaker's name and
    // must keep its recorded values.
    const bool tie_breaker = entry.kind == kNumerical && rep.tie_breakers.contains(entry.name);
    if (tie_breaker) {
      // The numbers follow the final document ids, so no reordering applies.
      written = serialize_tie_breaker_column(num_docs, draw_tie_breaker_offset(num_docs, options.random),
                                             rep.column_bytes);
    } else {
      const ColumnWriter state = column_state(rep, entry);
      // Stays right under reordering, since moving documents changes neither how many values each
      // has nor whether some have none.
      const Cardinality cardinality = state.final_cardinality(num_docs);
      rep.ops.clear();
      state.values.read_to_end(rep.arena, rep.ops);
      std::span<const std::uint8_t> ops = rep.ops;
      if (old_to_new) {
        remap_operations(rep.ops, *old_to_new, rep.remapped);
        ops = rep.remapped;
      }
      switch (entry.kind) {
        case kNumerical:
        case kDateTime: {
          // DateTime values were logged as I64; the other columns get back the type that
          // collect_columns resolved.
          const NumericalType type =
              entry.kind == kDateTime ? NumericalType::I64 : static_cast<NumericalType>(entry.type);
          written =
              serialize_numerical_column(cardinality, num_docs, type, ops, rep.scratch, rep.column_bytes);
          break;
        }
        case kBool:
          written = serialize_bool_column(cardinality, num_docs, ops, rep.scratch, rep.column_bytes);
          break;
        case kIpAddr:
          written = serialize_ip_column(cardinality, num_docs, ops, rep.scratch, rep.column_bytes);
          break;
        case kBytes:
        case kStr: {
          const auto writer = rep.registries[entry.kind].read_value<DictColumnWriter>(entry.state);
          // Fills rep.terms and rep.term_to_ord for this column's dictionary, overwriting those of
          // the previous one, so it has to run before the serialiser that reads them.
          rep.sorted_terms(writer.dictionary_id);
          written = serialize_dict_column(cardinality, num_docs, writer.sort_values_within_row != 0,
                                          rep.terms, rep.term_to_ord, ops, rep.scratch, rep.column_bytes);
          break;
        }
        case kNumRegistries:
          break;
      }
    }
    if (!written) return written;
    if (auto out = output.write(rep.column_bytes); !out) return out;
    // Only now is the key entered, with the range that starts where begin_column stood and ends
    // after the write above.
    output.end_column();
  }
  return output.finish(num_docs);
}

}  // namespace textrix::columnar
