/*
 * Merges several columnar sources into one sink, group by group. `merge_columnar` gathers the
 * handles with `group_columns_by_key`, opens them, drops columns that deletes leave without a
 * value, lets `merged_column_type` settle one type, converts to it, and has `merge_column` pick
 * the byte layout. Slot `s` means the same source in all the parallel vectors (row counts,
 * columns, indexes, merge sources), so an absent column keeps its slot. Merge sources are raw
 * pointers into locals of the calling function, which must stay alive and unresized until the
 * write ends. Failed writes are kept in `MergeColumnOut` and surface in its `finish`.
 */
#include "textrix/columnar/merge/columnar_merge.hpp"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "textrix/columnar/column_values/converting_view.hpp"
#include "textrix/columnar/column_values/u128_based/compact_space/compact_space_reader.hpp"
#include "textrix/columnar/column_values/u64_based/serialize_u64.hpp"
#include "textrix/columnar/merge/dictionary_merge.hpp"
#include "textrix/columnar/merge/merged_values.hpp"
#include "textrix/ownedbytes/set_bit_positions.hpp"
#include "textrix/sstable/sstable_writer.hpp"

namespace textrix::columnar {
namespace {

IoError invalid_input(std::string message) {
  return IoError::custom(IoErrorKind::InvalidInput, std::move(message));
}

constexpr std::uint64_t kI64Max = 0x7FFF'FFFF'FFFF'FFFFULL;

// Little-endian whatever the host: 0x01020304 is appended as 04 03 02 01.
void put_u32(std::uint32_t v, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t num_vals(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> std::uint32_t {
        // `StrColumn` is caught here too, through its base class. The count is of stored ordinals,
        // one per value, not of dictionary terms.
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

// `get_if` matches the exact alternative, never a base class, so a `StrColumn` needs its own
// attempt before it converts to the base pointer. The result points into `column` and lives no
// longer than it.
const BytesColumn* bytes_column_of(const DynamicColumn& column) {
  if (const auto* b = std::get_if<BytesColumn>(&column)) return b;
  if (const auto* s = std::get_if<StrColumn>(&column)) return s;
  return nullptr;
}

// Whether a source column still holds a value once only the rows of `alive` are left. Stops at
// the first alive row with a value.
bool keeps_a_value(const DynamicColumn& column, const AliveBitSet* alive) {
  if (num_vals(column) == 0) return false;
  // A null bitset means that no row is deleted, so one stored value is enough.
  if (alive == nullptr) return true;
  const ColumnIndex& index = column_index_of(column);
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty:
      return false;
    case ColumnIndex::Kind::Full:
      // With a value in each row, the first alive row settles it.
      return SetBitPositions(*alive).next().has_value();
    case ColumnIndex::Kind::Optional: {
      OptionalDocIter docs = index.optional_index()->docs();
      while (auto doc = docs.next()) {
        // The bound is tested first, so that `is_alive` is not asked about a row beyond the
        // bitset; such a row counts as deleted.
        if (*doc < alive->bit_set().max_value() && alive->is_alive(*doc)) return true;
      }
      return false;
    }
    case ColumnIndex::Kind::Multivalued: {
      SetBitPositions rows(*alive);
      while (auto row = rows.next()) {
        // A row may own an empty range here, so an alive row alone proves nothing.
        if (!index.row_range(*row).empty()) return true;
      }
      return false;
    }
  }
  return false;
}

// Says whether the values of `column` can be read as `to`. The caller passes the column's real
// type as `from`, since the `std::get` calls below throw on any other alternative.
bool fits(ColumnValueType from, ColumnValueType to, const DynamicColumn& column) {
  if (from == to) return true;
  // Any integer column is accepted without a look at its range, although a double has 53
  // significant bits and integers beyond 2^53 may be rounded.
  if (to == ColumnValueType::F64) return from == ColumnValueType::I64 || from == ColumnValueType::U64;
  if (from == ColumnValueType::I64 && to == ColumnValueType::U64) {
    // The minimum alone decides, as a non-negative i64 is always a valid u64. It is asked of the
    // whole source column, without regard to the alive rows.
    return std::get<Column<std::int64_t>>(column).values->min_value() >= 0;
  }
  if (from == ColumnValueType::U64 && to == ColumnValueType::I64) {
    // The bound is inclusive: a maximum of 2^63 - 1 passes, 2^63 does not.
    return std::get<Column<std::uint64_t>>(column).values->max_value() <= kI64Max;
  }
  return false;
}

// A numerical column seen as `to` (the check of `fits` has passed): a view, never a copy.
DynamicColumn convert_numerical_column(DynamicColumn column, ColumnValueType to) {
  if (const auto* i = std::get_if<Column<std::int64_t>>(&column)) {
    if (to == ColumnValueType::U64) return Column<std::uint64_t>{i->index, i64_to_u64(i->values)};
    if (to == ColumnValueType::F64) return Column<double>{i->index, i64_to_f64(i->values)};
  } else if (const auto* u = std::get_if<Column<std::uint64_t>>(&column)) {
    if (to == ColumnValueType::I64) return Column<std::int64_t>{u->index, u64_to_i64(u->values)};
    if (to == ColumnValueType::F64) return Column<double>{u->index, u64_to_f64(u->values)};
  }
  // Reached when the column already has the type `to`, or when no view is defined for the pair;
  // the column then passes through unchanged.
  return column;
}

// The u64 form a column of a numerical, Bool or DateTime group is written in; nothing for the
// other types.
ColumnValuesPtr<std::uint64_t> dynamic_column_to_u64(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> ColumnValuesPtr<std::uint64_t> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Column<bool>>) {
          return bool_as_u64(c.values);
        } else if constexpr (std::is_same_v<C, Column<std::int64_t>>) {
          return i64_as_u64(c.values);
        } else if constexpr (std::is_same_v<C, Column<std::uint64_t>>) {
          // The identity mapping: u64 values are already in their stored form, so no view is put
          // around them.
          return c.values;
        } else if constexpr (std::is_same_v<C, Column<double>>) {
          return f64_as_u64(c.values);
        } else if constexpr (std::is_same_v<C, Column<DateTime>>) {
          return date_time_as_u64(c.values);
        } else {
          return nullptr;
        }
      },
      column);
}

// The source indexes of a group: a source without a column covers its rows with no value.
std::vector<ColumnIndex> source_indexes(std::span<const std::uint32_t> row_counts,
                                        std::span<const std::optional<DynamicColumn>> columns) {
  std::vector<ColumnIndex> out;
  out.reserve(columns.size());
  for (std::size_t s = 0; s < columns.size(); ++s) {
    // The empty index still spans all the rows of its source. With row counts 3 and 2 and no
    // column in the first source, entry 0 covers 3 rows without a value and entry 1 stays paired
    // with the second source.
    out.push_back(columns[s] ? column_index_of(*columns[s]) : ColumnIndex::empty(row_counts[s]));
  }
  return out;
}

// [index: L][u64 values][u32 L]
std::expected<void, IoError> write_u64_values_column(std::span<const ColumnIndex> indexes,
                                                     std::span<const MergeSource<std::uint64_t>> sources,
                                                     const MergeOrder& order, MergeColumnOut& out) {
  // The index and the values are both derived from the same `order` over the same sources; that is
  // what makes the n-th value written belong to the n-th value slot of the index.
  const ColumnIndexDescription description = merge_column_index(indexes, order);
  auto index_len = serialize_column_index(description.stream(), out.buffer, &out);
  if (!index_len) return std::unexpected(index_len.error());
  auto written = serialize_merged_u64_values(MergedValues<std::uint64_t>(sources, order), out.buffer, &out);
  if (!written) return std::unexpected(written.error());
  // The length goes behind the values because the start of the column may already have been
  // drained from the buffer by now, which rules out filling in a header afterwards.
  put_u32(*index_len, out.buffer);
  return {};
}

std::expected<void, IoError> merge_u64_column(std::span<const std::uint32_t> row_counts,
                                              std::span<const std::optional<DynamicColumn>> columns,
                                              const MergeOrder& order, MergeColumnOut& out) {
  const std::vector<ColumnIndex> indexes = source_indexes(row_counts, columns);
  // Owns the u64 views for the whole write: `sources` keeps bare pointers to them, so this vector
  // has to outlive the call below. It is sized up front and never grows.
  std::vector<ColumnValuesPtr<std::uint64_t>> values(columns.size());
  std::vector<MergeSource<std::uint64_t>> sources(columns.size());
  for (std::size_t s = 0; s < columns.size(); ++s) {
    if (columns[s]) values[s] = dynamic_column_to_u64(*columns[s]);
    // A source without a column gets a null values pointer beside its empty index. The last field,
    // null here, is where `merge_dictionary_column` passes its ordinal remap.
    sources[s] = {&indexes[s], values[s].get(), nullptr};
  }
  return write_u64_values_column(indexes, sources, order, out);
}

// [dictionary: D][index: L][ordinals][u32 L][u32 D]
std::expected<void, IoError> merge_dictionary_column(std::span<const std::uint32_t> row_counts,
                                                     std::span<const std::optional<DynamicColumn>> columns,
                                                     const MergeOrder& order, MergeColumnOut& out) {
  const std::size_t n = columns.size();
  std::vector<const BytesColumn*> dictionaries(n, nullptr);
  for (std::size_t s = 0; s < n; ++s)
    if (columns[s]) dictionaries[s] = bytes_column_of(*columns[s]);

  // With deletes, a term that no live row uses is left out of the merged dictionary.
  std::vector<std::optional<BitSet>> used(n);
  // Only a `ShuffledOrder` is looked at for alive bitsets; under any other order every term is
  // kept.
  const auto* shuffled = std::get_if<ShuffledOrder>(&order);
  if (shuffled) {
    for (std::size_t s = 0; s < n; ++s) {
      // The bitset list may be shorter than the source list. A missing or null entry means that
      // all rows are alive, and `used[s]` then stays unset.
      const AliveBitSet* alive = s < shuffled->alive_bitsets.size() ? shuffled->alive_bitsets[s] : nullptr;
      if (dictionaries[s] != nullptr && alive != nullptr)
        used[s] = alive_terms_bitset(*dictionaries[s], *alive);
    }
  }
  // A term survives as soon as one source still needs it. If source 0 holds it at an ordinal no
  // alive row uses, but source 1 has no deletes, `used[1]` is unset and the term is kept.
  const auto keep = [&](std::span<const std::pair<std::uint32_t, std::uint64_t>> on_term) {
    if (!shuffled) return true;
    for (const auto& [source, ord] : on_term) {
      if (!used[source] || used[source]->contains(static_cast<std::uint32_t>(ord))) return true;
    }
    return false;
  };
  const std::uint64_t dictionary_start = out.position();
  SSTableWriter writer(SSTableValueKind::kUnit);
  // Called once per surviving term, in the merged order that also numbers the new ordinals, so the
  // writer must receive each term exactly as it comes. It never fails itself: a failed write to
  // the sink is held back until `finish`.
  const auto emit = [&](std::string_view term) -> std::expected<void, IoError> {
    writer.insert(term);
    if (writer.bytes_written() >= kSpillBytes) {
      // The writer's bytes move to the column buffer before the buffer is offered for draining, so
      // a large dictionary is not held whole in either.
      writer.take_written(out.buffer);
      out.maybe_drain(out.buffer);
    }
    return {};
  };
  // The whole dictionary is written before the first ordinal, since the new ordinals are known
  // only when the merge of the terms has ended.
  auto remap = merge_term_dictionaries(dictionaries, keep, emit);
  if (!remap) return std::unexpected(remap.error());
  const std::vector<std::uint8_t> tail = writer.finish();
  out.buffer.insert(out.buffer.end(), tail.begin(), tail.end());
  // Measured by position, not by buffer size, because part of the dictionary may have left the
  // buffer already.
  const std::uint64_t dictionary_len = out.position() - dictionary_start;
  // The length is stored as a u32, so this check has to come before the narrowing cast at the end.
  if (dictionary_len > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(invalid_input("merged dictionary size exceeds u32::MAX bytes"));

  const std::vector<ColumnIndex> indexes = source_indexes(row_counts, columns);
  std::vector<MergeSource<std::uint64_t>> sources(n);
  for (std::size_t s = 0; s < n; ++s) {
    // Ordinals are read from the source column and translated through that source's own remap; the
    // same ordinal can mean different terms in two sources.
    sources[s] = {&indexes[s], dictionaries[s] ? dictionaries[s]->ords().values.get() : nullptr,
                  &remap->per_source[s]};
  }
  if (auto r = write_u64_values_column(indexes, sources, order, out); !r) return r;
  // Written last, after the index length that `write_u64_values_column` appends. A reader starting
  // from the end finds the dictionary length first, then the index length.
  put_u32(static_cast<std::uint32_t>(dictionary_len), out.buffer);
  return {};
}

// The big-endian reading of each address, as the compact space orders them.
class AddressWalk final : public ValueIter<u128> {
 public:
  explicit AddressWalk(std::unique_ptr<ValueIter<Ipv6Addr>> inner) : inner_(std::move(inner)) {}
  std::optional<u128> next() override {
    auto v = inner_->next();
    if (!v) return std::nullopt;
    // Big-endian reading makes numeric order equal the octet order of the addresses: `::1` becomes
    // 1, and `100::` becomes 2^120, above every address whose first octet is 0.
    return Ipv6Mapping::to_stored(*v);
  }
  std::size_t remaining() const override { return inner_->remaining(); }

 private:
  std::unique_ptr<ValueIter<Ipv6Addr>> inner_;
};

// [index: L][u128 compact-space block][u32 L]; the values are walked twice, once for the distinct
// addresses and once to write their codes.
std::expected<void, IoError> merge_ip_column(std::span<const std::uint32_t> row_counts,
                                             std::span<const std::optional<DynamicColumn>> columns,
                                             const MergeOrder& order, MergeColumnOut& out) {
  const std::vector<ColumnIndex> indexes = source_indexes(row_counts, columns);
  std::vector<MergeSource<Ipv6Addr>> sources(columns.size());
  for (std::size_t s = 0; s < columns.size(); ++s) {
    const auto* c = columns[s] ? std::get_if<Column<Ipv6Addr>>(&*columns[s]) : nullptr;
    sources[s] = {&indexes[s], c ? c->values.get() : nullptr, nullptr};
  }
  const ColumnIndexDescription description = merge_column_index(indexes, order);
  auto index_len = serialize_column_index(description.stream(), out.buffer, &out);
  if (!index_len) return std::unexpected(index_len.error());
  // Both walks below start from this object and must give the same sequence, because the first one
  // fixes the count and the distinct addresses that the second is encoded with.
  const MergedValues<Ipv6Addr> values(sources, order);
  std::set<u128> distinct;
  // Counts values, duplicates included: three rows with the same address give a count of 3 and one
  // distinct address.
  std::uint32_t count = 0;
  {
    AddressWalk walk(values.fresh_iter());
    while (auto v = walk.next()) {
      distinct.insert(*v);
      ++count;
    }
  }
  // A `std::set` iterates in ascending order without duplicates, so the vector needs no sort.
  const std::vector<u128> sorted(distinct.begin(), distinct.end());
  // Frees the tree nodes before the second walk, which needs just the compact vector.
  distinct.clear();
  AddressWalk walk(values.fresh_iter());
  if (auto r = serialize_compact_space_stream(sorted, count, walk, out.buffer, &out); !r) return r;
  put_u32(*index_len, out.buffer);
  return {};
}

}  // namespace

void MergeColumnOut::take(std::span<const std::uint8_t> bytes) {
  // Once a write has failed, later blocks are dropped, so nothing is written after a gap and the
  // first error is not overwritten.
  if (error_) return;
  if (auto r = output_->write(bytes); !r) error_ = r.error();
}

std::expected<void, IoError> MergeColumnOut::finish() {
  // Drained before the error is checked, since this last write can fail too.
  drain(buffer);
  if (error_) return std::unexpected(*error_);
  return {};
}

// Lists the columns of each source without opening them. The map sorts groups by name, then by
// category, and `merge_columnar` writes the columns in that order.
std::expected<std::map<GroupKey, MergeGroup>, IoError> group_columns_by_key(
    std::span<const ColumnarReader> sources, std::span<const RequiredColumn> required) {
  std::map<GroupKey, MergeGroup> groups;
  auto group_of = [&](const std::string& name, ColumnValueType type) -> MergeGroup& {
    MergeGroup& group = groups[{name, column_type_category(type)}];
    // Gives a new group one empty slot per source; for a group that exists already the size is
    // unchanged and its handles stay.
    group.columns.resize(sources.size());
    return group;
  };
  // Required columns are entered first, so a group exists for them even if no source has the
  // column; all its slots are then empty.
  for (const RequiredColumn& column : required) {
    MergeGroup& group = group_of(column.name, column.type);
    // Naming the same column twice with the same type is accepted.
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

// Settles the type in two steps: it takes the required type or derives one from the columns, then
// checks that each present column can be read as it. Absent slots take no part in either step.
std::expected<std::optional<ColumnValueType>, IoError> merged_column_type(
    std::optional<ColumnValueType> required_type, std::span<const std::optional<DynamicColumn>> columns) {
  std::optional<ColumnValueType> result = required_type;
  if (!result) {
    std::set<ColumnValueType> types;
    for (const auto& c : columns) {
      if (c) types.insert(dynamic_column_type(*c));
    }
    if (types.empty()) return std::optional<ColumnValueType>();
    // A single type is kept as it is, without looking at ranges: two I64 columns of non-negative
    // values stay I64.
    if (types.size() == 1) {
      result = *types.begin();
    } else {
      // Each column can only rule types out. I64 values from -5 to 10 beside U64 values up to 20
      // give I64; I64 values from 0 to 10 beside a U64 maximum of 2^63 give U64; a negative I64
      // value beside that maximum leaves F64.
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
            // Stricter than `fits`: a value of exactly 2^63 - 1 already rules out I64 here. A
            // derived I64 therefore always passes the check further down.
            if (values.min_value() >= kI64Max || values.max_value() >= kI64Max) fits_i64 = false;
            break;
          }
          case ColumnValueType::F64:
            // One F64 column decides the result, whatever the others hold.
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
  // A derived type passes this loop; it matters for a required one. A required U64 with an I64
  // source whose minimum is -1 ends in the error below.
  for (const auto& c : columns) {
    if (!c) continue;
    const ColumnValueType type = dynamic_column_type(*c);
    // Outside the numerical types there is no conversion, so the types must be equal. `*result` is
    // set by now, as the case without any type has returned above.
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

std::expected<void, IoError> merge_column(ColumnValueType type, std::span<const std::uint32_t> row_counts,
                                          std::span<const std::optional<DynamicColumn>> columns,
                                          const MergeOrder& order, MergeColumnOut& out) {
  switch (type) {
    case ColumnValueType::Bytes:
    case ColumnValueType::Str:
      return merge_dictionary_column(row_counts, columns, order, out);
    case ColumnValueType::IpAddr:
      return merge_ip_column(row_counts, columns, order, out);
    // Takes the numerical types, Bool and DateTime, which are the ones `dynamic_column_to_u64` has
    // a stored form for.
    default:
      return merge_u64_column(row_counts, columns, order, out);
  }
}

std::expected<void, IoError> merge_columnar(std::span<const ColumnarReader> sources,
                                            std::span<const RequiredColumn> required, const MergeOrder& order,
                                            ColumnarSink& sink) {
  const std::size_t n = sources.size();
  const auto* shuffled = std::get_if<ShuffledOrder>(&order);
  std::vector<std::uint32_t> row_counts;
  row_counts.reserve(n);
  for (const ColumnarReader& source : sources) row_counts.push_back(source.num_docs());
  auto groups = group_columns_by_key(sources, required);
  if (!groups) return std::unexpected(groups.error());

  ColumnarOutput output(sink);
  // One group at a time: its columns are opened, merged into the sink and released.
  for (auto& [key, group] : *groups) {
    const std::string& name = key.first;
    std::vector<std::optional<DynamicColumn>> columns(n);
    for (std::size_t s = 0; s < n; ++s) {
      if (!group.columns[s]) continue;
      auto column = open_dynamic_column(*group.columns[s]);
      if (!column) return std::unexpected(column.error());
      const AliveBitSet* alive =
          shuffled && s < shuffled->alive_bitsets.size() ? shuffled->alive_bitsets[s] : nullptr;
      // Dropped before the type is chosen, so a column that lost all its values cannot influence
      // it: an F64 column whose rows are all deleted does not turn an I64 group into F64.
      if (keeps_a_value(*column, alive)) columns[s] = std::move(*column);
    }
    auto type = merged_column_type(group.required_type, columns);
    // The planning error names the column: a merge of many segments gives no other clue which field failed.
    if (!type)
      return std::unexpected(
          type.error().with_message(fmt::format("column `{}`: {}", name, type.error().message())));
    if (!*type) continue;  // nothing survives and nothing asks for it
    // Non-numerical columns have the merged type already, or the call above would have failed.
    if (is_numerical(**type)) {
      for (auto& c : columns)
        if (c) c = convert_numerical_column(std::move(*c), **type);
    }
    // An error from here on returns with the column still open and part of the file possibly in
    // the sink, so the output of a failed merge is unusable.
    output.begin_column(name, **type);
    MergeColumnOut out(output);
    if (auto r = merge_column(**type, row_counts, columns, order, out); !r) return r;
    // Must come before `end_column`: it passes on the last buffered bytes of this column and is
    // where a failed write becomes visible.
    if (auto r = out.finish(); !r) return r;
    output.end_column();
  }
  // The row count comes from the order and not from the sum of `row_counts`, which would include
  // deleted rows.
  return output.finish(merge_order_num_rows(order));
}

}  // namespace textrix::columnar
