#include "textrix/columnar/merge/columnar_merge.hpp"

#include <set>

#include <fmt/format.h>

#include "textrix/columnar/writer/columnar_writer.hpp"

namespace textrix::columnar {
namespace {

IoError invalid_input(std::string message) {
  return IoError::custom(IoErrorKind::InvalidInput, std::move(message));
}

constexpr std::uint64_t kI64Max = 0x7FFF'FFFF'FFFF'FFFFULL;

std::uint32_t num_vals(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> std::uint32_t {
        if constexpr (std::is_base_of_v<BytesColumn, std::decay_t<decltype(c)>>) {
          return c.ords().values->num_vals();
        } else {
          return c.values->num_vals();
        }
      },
      column);
}

const ColumnIndex& column_index_of(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> const ColumnIndex& {
        if constexpr (std::is_base_of_v<BytesColumn, std::decay_t<decltype(c)>>) {
          return c.ords().index;
        } else {
          return c.index;
        }
      },
      column);
}

// Whether a source column still holds a value once the rows of `alive` are the only ones left.
bool keeps_a_value(const DynamicColumn& column, const AliveBitSet* alive, std::uint32_t num_rows) {
  if (num_vals(column) == 0) return false;
  if (alive == nullptr) return true;
  const ColumnIndex& index = column_index_of(column);
  for (std::uint32_t row = 0; row < num_rows; ++row) {
    if (alive->is_alive(row) && !index.row_range(row).empty()) return true;
  }
  return false;
}

bool fits(ColumnValueType from, ColumnValueType to, const DynamicColumn& column) {
  if (from == to) return true;
  if (to == ColumnValueType::F64) return from == ColumnValueType::I64 || from == ColumnValueType::U64;
  if (from == ColumnValueType::I64 && to == ColumnValueType::U64) {
    return std::get<Column<std::int64_t>>(column).values->min_value() >= 0;
  }
  if (from == ColumnValueType::U64 && to == ColumnValueType::I64) {
    return std::get<Column<std::uint64_t>>(column).values->max_value() <= kI64Max;
  }
  return false;
}

// One group being merged: its merged type and name, and per source the opened column (absent
// when the source has none or keeps no value in it).
struct OpenGroup {
  std::string name;
  ColumnValueType type = ColumnValueType::U64;
  std::vector<std::optional<DynamicColumn>> columns;
  std::vector<std::vector<std::string>> terms;  // per source, dictionary columns only
};

std::expected<std::vector<std::string>, IoError> all_terms(const BytesColumn& column) {
  std::vector<std::string> out;
  out.reserve(column.num_terms());
  auto stream = column.dictionary().terms.stream_range();
  if (!stream) return std::unexpected(stream.error());
  for (;;) {
    auto more = stream->advance();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    out.emplace_back(stream->key());
  }
  return out;
}

void record_row(ColumnarWriter& writer, std::uint32_t doc, const OpenGroup& group, std::uint32_t source,
                std::uint32_t row) {
  const DynamicColumn& column = *group.columns[source];
  const ColumnIndex& index = column_index_of(column);
  const RowRange rows = index.row_range(row);
  if (rows.empty()) return;
  const std::string_view name = group.name;
  for (std::uint32_t r = rows.start; r < rows.end; ++r) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_base_of_v<BytesColumn, C>) {
            const std::string& term = group.terms[source][c.ords().values->get_val(r)];
            if (group.type == ColumnValueType::Str) {
              (void)writer.record_str(doc, name, term);
            } else {
              (void)writer.record_bytes(
                  doc, name, std::span(reinterpret_cast<const std::uint8_t*>(term.data()), term.size()));
            }
          } else {
            const auto v = c.values->get_val(r);
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
              writer.record_bool(doc, name, v);
            } else if constexpr (std::is_same_v<T, DateTime>) {
              writer.record_datetime(doc, name, v.timestamp_nanos);
            } else if constexpr (std::is_same_v<T, Ipv6Addr>) {
              writer.record_ip(doc, name, v);
            } else {
              NumericalValue out;
              switch (group.type) {
                case ColumnValueType::I64:
                  out = NumericalValue::i64(static_cast<std::int64_t>(v));
                  break;
                case ColumnValueType::U64:
                  out = NumericalValue::u64(static_cast<std::uint64_t>(v));
                  break;
                default:
                  out = NumericalValue::f64(static_cast<double>(v));
                  break;
              }
              writer.record_numerical(doc, name, out);
            }
          }
        },
        column);
  }
}

}  // namespace

StackedOrder stacked_order(std::span<const ColumnarReader> sources) {
  StackedOrder order;
  std::uint32_t sum = 0;
  for (const ColumnarReader& source : sources) {
    sum += source.num_docs();
    order.row_count_sums.push_back(sum);
  }
  return order;
}

std::uint32_t merge_order_num_rows(const MergeOrder& order) {
  if (const auto* stacked = std::get_if<StackedOrder>(&order)) {
    return stacked->row_count_sums.empty() ? 0 : stacked->row_count_sums.back();
  }
  return static_cast<std::uint32_t>(std::get<ShuffledOrder>(order).source_rows.size());
}

std::expected<std::map<GroupKey, MergeGroup>, IoError> group_columns_by_key(
    std::span<const ColumnarReader> sources, std::span<const RequiredColumn> required) {
  std::map<GroupKey, MergeGroup> groups;
  auto group_of = [&](const std::string& name, ColumnValueType type) -> MergeGroup& {
    MergeGroup& group = groups[{name, column_type_category(type)}];
    group.columns.resize(sources.size());
    return group;
  };
  for (const RequiredColumn& column : required) {
    MergeGroup& group = group_of(column.name, column.type);
    if (!group.required_type) {
      group.required_type = column.type;
    } else if (*group.required_type != column.type) {
      return std::unexpected(
          invalid_input("Required column conflicts with another required column of the same type category."));
    }
  }
  for (std::size_t s = 0; s < sources.size(); ++s) {
    auto columns = sources[s].list_columns();
    if (!columns) return std::unexpected(columns.error());
    for (ColumnEntry& entry : *columns) {
      // A later column of the same category replaces an earlier one: the higher type code wins.
      group_of(entry.name, entry.handle.type).columns[s] = std::move(entry.handle);
    }
  }
  return groups;
}

std::expected<std::optional<ColumnValueType>, IoError> merged_column_type(
    std::optional<ColumnValueType> required_type, std::span<const std::optional<DynamicColumn>> columns) {
  std::optional<ColumnValueType> result = required_type;
  if (!result) {
    std::set<ColumnValueType> types;
    for (const auto& c : columns) {
      if (c) types.insert(dynamic_column_type(*c));
    }
    if (types.empty()) return std::optional<ColumnValueType>();
    if (types.size() == 1) {
      result = *types.begin();
    } else {
      bool fits_i64 = true, fits_u64 = true;
      for (const auto& c : columns) {
        if (!c) continue;
        switch (dynamic_column_type(*c)) {
          case ColumnValueType::I64: {
            const auto& values = *std::get<Column<std::int64_t>>(*c).values;
            if (values.min_value() < 0 || values.max_value() < 0) fits_u64 = false;
            break;
          }
          case ColumnValueType::U64: {
            const auto& values = *std::get<Column<std::uint64_t>>(*c).values;
            if (values.min_value() >= kI64Max || values.max_value() >= kI64Max) fits_i64 = false;
            break;
          }
          case ColumnValueType::F64:
            fits_i64 = fits_u64 = false;
            break;
          default:
            return std::unexpected(
                IoError::custom(IoErrorKind::Other, "All columns re required to be numerical"));
        }
      }
      result = fits_i64 ? ColumnValueType::I64 : fits_u64 ? ColumnValueType::U64 : ColumnValueType::F64;
    }
  }
  for (const auto& c : columns) {
    if (!c) continue;
    const ColumnValueType type = dynamic_column_type(*c);
    if (!is_numerical(*result)) {
      if (type != *result) {
        return std::unexpected(invalid_input(fmt::format("Cannot coerce column of type `{}` to `{}`",
                                                         column_type_name(type), column_type_name(*result))));
      }
    } else if (!is_numerical(type) || !fits(type, *result, *c)) {
      return std::unexpected(invalid_input(fmt::format("Cannot coerce column of type `{}` to `{}`",
                                                       column_type_name(type), column_type_name(*result))));
    }
  }
  return result;
}

std::expected<void, IoError> merge_columnar(std::span<const ColumnarReader> sources,
                                            std::span<const RequiredColumn> required, const MergeOrder& order,
                                            ColumnarSink& sink) {
  const std::size_t n = sources.size();
  const auto* shuffled = std::get_if<ShuffledOrder>(&order);
  auto groups = group_columns_by_key(sources, required);
  if (!groups) return std::unexpected(groups.error());

  std::vector<OpenGroup> open;
  for (auto& [key, group] : *groups) {
    OpenGroup g;
    g.name = key.first;
    g.columns.resize(n);
    g.terms.resize(n);
    for (std::size_t s = 0; s < n; ++s) {
      if (!group.columns[s]) continue;
      auto column = open_dynamic_column(*group.columns[s]);
      if (!column) return std::unexpected(column.error());
      const AliveBitSet* alive =
          shuffled && s < shuffled->alive_bitsets.size() ? shuffled->alive_bitsets[s] : nullptr;
      if (keeps_a_value(*column, alive, sources[s].num_docs())) g.columns[s] = std::move(*column);
    }
    auto type = merged_column_type(group.required_type, g.columns);
    // The planning error names the column: a merge of many segments gives no other clue which field failed.
    if (!type)
      return std::unexpected(
          type.error().with_message(fmt::format("column `{}`: {}", g.name, type.error().message())));
    if (!*type) continue;  // nothing survives and nothing asks for it
    g.type = **type;
    for (std::size_t s = 0; s < n; ++s) {
      if (!g.columns[s]) continue;
      if (const auto* bytes = std::get_if<BytesColumn>(&*g.columns[s])) {
        auto terms = all_terms(*bytes);
        if (!terms) return std::unexpected(terms.error());
        g.terms[s] = std::move(*terms);
      } else if (const auto* str = std::get_if<StrColumn>(&*g.columns[s])) {
        auto terms = all_terms(*str);
        if (!terms) return std::unexpected(terms.error());
        g.terms[s] = std::move(*terms);
      }
    }
    open.push_back(std::move(g));
  }

  ColumnarWriter writer;
  for (const OpenGroup& g : open) writer.record_column_type(g.name, g.type, false);
  std::uint32_t doc = 0;
  auto record = [&](std::uint32_t source, std::uint32_t row) {
    for (const OpenGroup& g : open) {
      if (g.columns[source]) record_row(writer, doc, g, source, row);
    }
    ++doc;
  };
  if (shuffled) {
    for (const RowAddr& addr : shuffled->source_rows) record(addr.segment_ord, addr.row_id);
  } else {
    for (std::size_t s = 0; s < n; ++s) {
      for (std::uint32_t row = 0; row < sources[s].num_docs(); ++row)
        record(static_cast<std::uint32_t>(s), row);
    }
  }
  return writer.serialize(merge_order_num_rows(order), std::nullopt, sink);
}

}  // namespace textrix::columnar
