// Helpers of the writer tests: serialise a writer into memory and open the result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/columnar/reader/columnar_reader.hpp"
#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"

namespace textrix::columnar::testing {

// The random source returns the same number on every call, so generated tie-breaker columns are
// reproducible between runs. Without `old_to_new` the documents keep their order.
inline std::vector<std::uint8_t> serialize_to_bytes(
    ColumnarWriter& writer, std::uint32_t num_docs,
    std::optional<std::span<const std::uint32_t>> old_to_new = {}, std::uint32_t random = 12345) {
  VecSink sink;
  SerializeOptions options;
  options.random = [random] { return random; };
  auto written = writer.serialize(num_docs, old_to_new, sink, options);
  // EXPECT is used because the ASSERT macros need a function returning void.
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
  return std::move(sink.bytes());
}

// Takes the bytes by value and moves them into the file slice, so the reader does not depend on a
// buffer of the caller.
inline ColumnarReader open_bytes(std::vector<std::uint8_t> bytes) {
  auto reader = open_columnar(FileSlice(OwnedBytes(std::move(bytes))));
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().display());
  return std::move(*reader);
}

// The one column of `name` and `type`, opened.
inline DynamicColumn open_column(const ColumnarReader& reader, const std::string& name,
                                 ColumnValueType type) {
  auto handles = reader.read_columns(name);
  EXPECT_TRUE(handles.has_value());
  for (const auto& handle : *handles) {
    // One name can carry several columns of different types, so the name alone does not identify
    // the column.
    if (handle.type != type) continue;
    auto column = open_dynamic_column(handle);
    EXPECT_TRUE(column.has_value()) << (column ? "" : column.error().display());
    return std::move(*column);
  }
  ADD_FAILURE() << "no column " << name << " of type " << column_type_name(type);
  // Gives the caller something to return after the failure was reported; a `std::get` for another
  // type then throws.
  return Column<std::uint64_t>{};
}

}  // namespace textrix::columnar::testing
