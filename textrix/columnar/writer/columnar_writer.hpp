// `ColumnarWriter`: every fast-field value of a segment, column by column, in arena memory, until
// the segment is finished and the writer is serialised into the segment's columnar file.
//
// A column is a name (a field name, or a field name and JSON path joined by 0x01) and a kind; one
// name may hold a numerical, a DateTime, a Bool, an IpAddr, a Bytes and a Str column side by
// side. Numerical columns share one registry, whatever their numerical type, which is only
// settled at serialisation. Column names count by their first 65,535 bytes (two names with the
// same first 65,535 bytes are one column); text and byte values longer than 65,535 bytes are
// refused with an error instead of being merged into one dictionary term.
//
// Memory: six registries (arena hash maps, each with its own arena), one shared arena for the
// operation logs and dictionary keys, and the dictionaries of Bytes and Str columns;
// `mem_usage` counts 1 MiB per arena page and 8 bytes per table slot, so a new writer reports
// 7,340,224 bytes.
//
// Contracts: documents are recorded in ascending order, every value of a document before the
// next document's (a lower document stops the process). Caller errors that stop the process:
// a sort flag on a type other than Bytes and Str, forcing a numerical type the recorded values
// rule out, a value of another numerical type than a forced column's. One indexing thread owns a
// writer; nothing is locked.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "textrix/columnar/column_values/value_mapping.hpp"
#include "textrix/columnar/reader/column_type.hpp"
#include "textrix/columnar/writer/column_serializer.hpp"
#include "textrix/columnar/writer/columnar_output.hpp"
#include "textrix/common/io_error.hpp"
#include "textrix/stacker/arena_hash_map.hpp"
#include "textrix/stacker/memory_arena.hpp"
#include "textrix/stacker/shared_arena_hash_map.hpp"

namespace textrix::columnar {

// Longest column name and dictionary term, in bytes.
inline constexpr std::size_t kMaxColumnKeyBytes = 65535;

struct SerializeOptions {
  // Source of the tie-breaker columns' random offset.
  RandomU32 random = default_random_u32();
};

class ColumnarWriter {
 public:
  ColumnarWriter();
  ColumnarWriter(ColumnarWriter&&) noexcept;
  ColumnarWriter& operator=(ColumnarWriter&&) noexcept;
  ~ColumnarWriter();

  // Registers a column before any value: creates it if absent; Bytes and Str take the sort flag;
  // a numerical column is forced to the type.
  void record_column_type(std::string_view name, ColumnValueType type, bool sort_values_within_row);
  // Registers an I64 column whose values the serialiser makes up (consecutive numbers from a
  // random offset); values recorded into it are ignored.
  void record_tie_breaker_column(std::string_view name);

  void record_numerical(std::uint32_t doc, std::string_view name, NumericalValue value);
  void record_datetime(std::uint32_t doc, std::string_view name, std::int64_t timestamp_nanos);
  void record_bool(std::uint32_t doc, std::string_view name, bool value);
  void record_ip(std::uint32_t doc, std::string_view name, const Ipv6Addr& address);
  // Error (InvalidInput): a value longer than 65,535 bytes; nothing is recorded then.
  std::expected<void, IoError> record_str(std::uint32_t doc, std::string_view name, std::string_view text);
  std::expected<void, IoError> record_bytes(std::uint32_t doc, std::string_view name,
                                            std::span<const std::uint8_t> bytes);

  // Documents 0 .. num_docs - 1 ordered by the first value of the named column (the numerical,
  // DateTime, Str and Bytes registries are asked in this order): documents without a value first,
  // then ascending keys; `reversed` inverts the comparison. Equal keys keep document order. An
  // unknown name gives an empty list.
  std::vector<std::uint32_t> sort_order(std::string_view name, std::uint32_t num_docs, bool reversed);

  std::uint64_t mem_usage() const;
  // The same with each arena counted by the bytes written into it (`MemoryArena::used_bytes`):
  // a writer with no column holds next to nothing, whatever its pages report.
  std::uint64_t used_bytes() const;

  // Writes the columnar file of a segment of `num_docs` documents. With `old_to_new` (one entry
  // per document) every column but the tie-breakers is rewritten in the new document order.
  // Columns whose name holds 0x00 are left out, each with a warning on the engine log. Errors:
  // the sink's, and those of the codec and compact-space writers. The writer must not be used
  // afterwards.
  std::expected<void, IoError> serialize(std::uint32_t num_docs,
                                         std::optional<std::span<const std::uint32_t>> old_to_new,
                                         ColumnarSink& sink, const SerializeOptions& options = {});

  // The state behind the writer (columnar_writer_rep.hpp); named here so that the module's
  // helpers can take it, opaque to every other caller.
  struct Rep;

 private:
  std::unique_ptr<Rep> rep_;
};

}  // namespace textrix::columnar
