/*
 * Collects values by column name and kind, and can order documents by a column. A record call
 * looks up the column's state in the registry of its kind, works on a copy that gains the value in
 * its operation log, and stores the copy back; text and bytes first become term ids through the
 * column's own dictionary. Logs and dictionary keys share one arena, while each registry has its
 * own. Term ids follow arrival, so sort_order, like serialisation, calls sorted_terms to turn them
 * into byte-order positions; both reuse the same buffers in Rep.
 */
#include "textrix/columnar/writer/columnar_writer.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "textrix/columnar/writer/column_operation.hpp"
#include "textrix/columnar/writer/columnar_writer_rep.hpp"
#include "textrix/columnar/writer/messages.hpp"
#include "textrix/common/panic.hpp"

namespace textrix::columnar {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The state of a dictionary column, or a new one with a fresh empty dictionary.
DictColumnWriter existing_or_new(ColumnarWriter::Rep& rep, const std::optional<DictColumnWriter>& state) {
  if (state) return *state;
  DictColumnWriter writer;
  // The index is read before the append, so it names the slot created on the next line.
  writer.dictionary_id = static_cast<std::uint32_t>(rep.dictionaries.size());
  rep.dictionaries.emplace_back();
  return writer;
}

IoError term_too_long(std::size_t len, std::string_view name) {
  return IoError::custom(IoErrorKind::InvalidInput,
                         fmt::format(fmt::runtime(messages::kTermTooLong), len, name.substr(0, 200)));
}

}  // namespace

// Leaves in `terms` the dictionary's terms in byte order and in `term_to_ord` the map from term id
// to position. If b arrived first (id 0) and a second (id 1), `terms` is a, b and `term_to_ord` is
// 1, 0. The views in `terms` point at key bytes in the arena, and the next call replaces both
// lists.
void ColumnarWriter::Rep::sorted_terms(std::uint32_t dictionary_id) {
  const SharedArenaHashMap& dictionary = dictionaries.at(dictionary_id);
  std::vector<std::pair<std::string_view, std::uint32_t>> pairs;
  pairs.reserve(dictionary.len());
  dictionary.for_each(arena, [&](std::span<const std::uint8_t> key, Addr value) {
    pairs.emplace_back(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                       arena.read<std::uint32_t>(value));
  });
  // string_view compares as unsigned bytes, a proper prefix first.
  std::sort(pairs.begin(), pairs.end());
  terms.clear();
  term_to_ord.assign(pairs.size(), 0);
  for (std::size_t ord = 0; ord < pairs.size(); ++ord) {
    terms.push_back(pairs[ord].first);
    term_to_ord.at(pairs[ord].second) = static_cast<std::uint32_t>(ord);
  }
}

ColumnarWriter::ColumnarWriter() : rep_(std::make_unique<Rep>()) {}
ColumnarWriter::ColumnarWriter(ColumnarWriter&&) noexcept = default;
ColumnarWriter& ColumnarWriter::operator=(ColumnarWriter&&) noexcept = default;
// Defaulted in this file because destroying the unique_ptr needs the complete Rep.
ColumnarWriter::~ColumnarWriter() = default;

void ColumnarWriter::record_column_type(std::string_view name, ColumnValueType type,
                                        bool sort_values_within_row) {
  Rep& rep = *rep_;
  const auto key = column_key(name);
  const bool dictionary = type == ColumnValueType::Bytes || type == ColumnValueType::Str;
  if (sort_values_within_row && !dictionary) panic(messages::kSortOnlyForBytesAndStr);
  switch (type) {
    case ColumnValueType::Bytes:
    case ColumnValueType::Str:
      rep.registries[type == ColumnValueType::Bytes ? kBytes : kStr].mutate_or_create<DictColumnWriter>(
          key, [&](std::optional<DictColumnWriter> state) {
            DictColumnWriter writer = existing_or_new(rep, state);
            // Registering again replaces the flag but keeps the values and the dictionary.
            writer.sort_values_within_row = sort_values_within_row ? 1 : 0;
            return writer;
          });
      return;
    case ColumnValueType::Bool:
    case ColumnValueType::IpAddr:
    case ColumnValueType::DateTime: {
      const RegistryKind kind = type == ColumnValueType::Bool     ? kBool
                                : type == ColumnValueType::IpAddr ? kIpAddr
                                                                  : kDateTime;
      // An existing column is put back unchanged.
      rep.registries[kind].mutate_or_create<ColumnWriter>(
          key, [](std::optional<ColumnWriter> state) { return state.value_or(ColumnWriter{}); });
      return;
    }
    case ColumnValueType::I64:
    case ColumnValueType::U64:
    case ColumnValueType::F64: {
      const auto numerical = static_cast<NumericalType>(type);
      rep.registries[kNumerical].mutate_or_create<NumericalColumnWriter>(
          key, [&](std::optional<NumericalColumnWriter> state) {
            NumericalColumnWriter writer = state.value_or(NumericalColumnWriter{});
            // A dynamic column that holds -5 can still be forced to I64 or F64, not U64; one
            // already forced accepts only the same type again.
            if (!writer.types.is_type_accepted(numerical)) panic(messages::kTypeNotAccepted);
            writer.types.forced = 1;
            writer.types.forced_type = static_cast<std::uint8_t>(numerical);
            return writer;
          });
      return;
    }
  }
}

void ColumnarWriter::record_tie_breaker_column(std::string_view name) {
  record_column_type(name, ColumnValueType::I64, false);
  // Stored in the registry's own key form, since serialize looks the set up with names read from
  // the registry.
  const auto key = column_key(name);
  rep_->tie_breakers.emplace(reinterpret_cast<const char*>(key.data()), key.size());
}

void ColumnarWriter::record_numerical(std::uint32_t doc, std::string_view name, NumericalValue value) {
  Rep& rep = *rep_;
  rep.registries[kNumerical].mutate_or_create<NumericalColumnWriter>(
      column_key(name), [&](std::optional<NumericalColumnWriter> state) {
        NumericalColumnWriter writer = state.value_or(NumericalColumnWriter{});
        writer.record(doc, value, rep.arena);
        return writer;
      });
}

namespace {

// For the kinds whose whole state is a ColumnWriter: DateTime, Bool and IpAddr.
void record_plain(ArenaHashMap& registry, MemoryArena& arena, std::uint32_t doc, std::string_view name,
                  const EncodedOp& op) {
  registry.mutate_or_create<ColumnWriter>(column_key(name), [&](std::optional<ColumnWriter> state) {
    ColumnWriter writer = state.value_or(ColumnWriter{});
    writer.record(doc, op.span(), arena);
    return writer;
  });
}

}  // namespace

void ColumnarWriter::record_datetime(std::uint32_t doc, std::string_view name, std::int64_t timestamp_nanos) {
  record_plain(rep_->registries[kDateTime], rep_->arena, doc, name,
               encode_numerical(NumericalValue::i64(timestamp_nanos)));
}

void ColumnarWriter::record_bool(std::uint32_t doc, std::string_view name, bool value) {
  record_plain(rep_->registries[kBool], rep_->arena, doc, name, encode_bool(value));
}

void ColumnarWriter::record_ip(std::uint32_t doc, std::string_view name, const Ipv6Addr& address) {
  record_plain(rep_->registries[kIpAddr], rep_->arena, doc, name, encode_ip(address));
}

namespace {

std::expected<void, IoError> record_dict(ColumnarWriter::Rep& rep, ArenaHashMap& registry, std::uint32_t doc,
                                         std::string_view name, std::span<const std::uint8_t> value) {
  // Tested before the registry is touched, so a refused value does not even create its column.
  if (value.size() > kMaxColumnKeyBytes) return std::unexpected(term_too_long(value.size(), name));
  registry.mutate_or_create<DictColumnWriter>(column_key(name), [&](std::optional<DictColumnWriter> state) {
    DictColumnWriter writer = existing_or_new(rep, state);
    // Bound only after existing_or_new, which may append to the vector and so move its elements.
    SharedArenaHashMap& dictionary = rep.dictionaries[writer.dictionary_id];
    std::uint32_t term_id = 0;
    // Term ids follow first appearance: a new term gets the number of terms before it.
    dictionary.mutate_or_create<std::uint32_t>(rep.arena, value, [&](std::optional<std::uint32_t> known) {
      term_id = known ? *known : static_cast<std::uint32_t>(dictionary.len());
      return term_id;
    });
    // The log holds the id, not the text: a repeated term takes dictionary space once, and its
    // final position is not known until all terms are in.
    const EncodedOp op = encode_term_id(term_id);
    writer.column.record(doc, op.span(), rep.arena);
    return writer;
  });
  return {};
}

}  // namespace

std::expected<void, IoError> ColumnarWriter::record_str(std::uint32_t doc, std::string_view name,
                                                        std::string_view text) {
  return record_dict(*rep_, rep_->registries[kStr], doc, name, as_bytes(text));
}

std::expected<void, IoError> ColumnarWriter::record_bytes(std::uint32_t doc, std::string_view name,
                                                          std::span<const std::uint8_t> bytes) {
  return record_dict(*rep_, rep_->registries[kBytes], doc, name, bytes);
}

// Fills one optional key per document, then sorts the document ids by key. The result lists old
// ids by new position, the inverse of the `old_to_new` that serialize takes.
std::vector<std::uint32_t> ColumnarWriter::sort_order(std::string_view name, std::uint32_t num_docs,
                                                      bool reversed) {
  Rep& rep = *rep_;
  const auto key = column_key(name);
  std::vector<std::optional<std::uint64_t>> keys(num_docs);
  bool found = false;
  // Each document's key is its first value; later values of the same document are ignored.
  auto walk = [&](auto next, auto to_key) {
    OpCursor cursor(rep.ops);
    // Only the first value after a DocStart finds `armed` set: document 4 with values 9 and 2 gets
    // the key of 9. Documents at or past num_docs are passed over.
    std::optional<std::uint32_t> armed;
    while (auto op = next(cursor)) {
      if (op->doc_start) {
        armed = op->doc;
      } else if (armed) {
        if (*armed < num_docs) keys[*armed] = to_key(op->value);
        armed.reset();
      }
    }
  };
  // The first registry that knows the name decides, even if its column holds no value; the result
  // is then plain document order.
  for (RegistryKind kind : {kNumerical, kDateTime, kStr, kBytes}) {
    const auto addr = rep.registries[kind].find(key);
    if (!addr) continue;
    found = true;
    rep.ops.clear();
    if (kind == kNumerical || kind == kDateTime) {
      const ColumnWriter column = kind == kNumerical
                                      ? rep.registries[kind].read_value<NumericalColumnWriter>(*addr).column
                                      : rep.registries[kind].read_value<ColumnWriter>(*addr);
      column.values.read_to_end(rep.arena, rep.ops);
      walk([](OpCursor& c) { return c.next_numerical(); }, [](NumericalValue v) { return v.to_sort_key(); });
    } else {
      const auto writer = rep.registries[kind].read_value<DictColumnWriter>(*addr);
      writer.column.values.read_to_end(rep.arena, rep.ops);
      rep.sorted_terms(writer.dictionary_id);
      // Ordinals compare as the terms do in byte order, which term ids would not.
      walk([](OpCursor& c) { return c.next_u32(); },
           [&](std::uint32_t term_id) { return std::uint64_t{rep.term_to_ord.at(term_id)}; });
    }
    break;
  }
  if (!found) return {};
  std::vector<std::uint32_t> order(num_docs);
  for (std::uint32_t d = 0; d < num_docs; ++d) order[d] = d;
  // Ascending: no key first, then keys; a stable sort keeps equal keys in document order, and
  // the reversed comparison keeps them so too.
  auto ascending = [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; };
  // With keys 5, none, 5 for documents 0 to 2, ascending gives 1, 0, 2 and reversed gives 0, 2, 1,
  // because an empty optional is less than any value. Reversing the finished list instead would
  // give 2, 0, 1 and swap the equal keys.
  if (reversed) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return ascending(b, a); });
  } else {
    std::stable_sort(order.begin(), order.end(), ascending);
  }
  return order;
}

std::uint64_t ColumnarWriter::mem_usage() const {
  const Rep& rep = *rep_;
  std::uint64_t total = rep.arena.mem_usage();
  for (const auto& registry : rep.registries) total += registry.arena().mem_usage() + registry.mem_usage();
  // Dictionary keys live in rep.arena, counted above, so a dictionary adds only its own figure.
  for (const auto& dictionary : rep.dictionaries) total += dictionary.mem_usage();
  return total;
}

std::uint64_t ColumnarWriter::used_bytes() const {
  const Rep& rep = *rep_;
  std::uint64_t total = rep.arena.used_bytes();
  // Only the arenas are counted differently from mem_usage; the tables enter both totals alike.
  for (const auto& registry : rep.registries) total += registry.arena().used_bytes() + registry.mem_usage();
  for (const auto& dictionary : rep.dictionaries) total += dictionary.mem_usage();
  return total;
}

}  // namespace textrix::columnar
