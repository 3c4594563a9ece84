// Helpers of the fast-field tests: schemas from a field list, documents from JSON text, and a
// writer serialised into a file of a fresh memory-mapped directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/directory/tests/temp_dir.hpp"
#include "textrix/src/fastfield/fast_field_file.hpp"
#include "textrix/src/fastfield/fast_field_readers.hpp"
#include "textrix/src/fastfield/fast_fields_writer.hpp"
#include "textrix/src/schema/default_document.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace textrix::fastfield::testing {

inline Schema schema_of(const std::vector<FieldEntry>& entries) {
  SchemaBuilder builder;
  for (const auto& entry : entries) builder.add_field(entry);
  return std::move(builder).build();
}

inline NumericOptions fast_numeric() {
  NumericOptions o;
  o.fast = true;
  return o;
}

inline TextOptions fast_text(std::string tokenizer) {
  TextOptions o;
  o.fast.tokenizer = std::move(tokenizer);
  return o;
}

// A document from (field id, owned value) pairs.
inline DefaultDocument document(const std::vector<std::pair<std::uint32_t, OwnedValue>>& values) {
  DefaultDocument doc;
  for (const auto& [field, value] : values) EXPECT_TRUE(doc.add_field_value(Field{field}, value).has_value());
  return doc;
}

// A temporary index folder with one "fast" file written from a fast-field writer.
struct FastFile {
  test::TempDir dir;
  std::unique_ptr<MmapDirectory> directory;

  FastFile() {
    auto opened = MmapDirectory::open(dir.path());
    EXPECT_TRUE(opened.has_value());
    directory = std::make_unique<MmapDirectory>(std::move(*opened));
  }
  void write(FastFieldsWriter& writer, std::optional<std::span<const std::uint32_t>> old_to_new = {}) {
    auto written =
        write_columnar_file(*directory, "seg.fast", writer.columnar(), writer.num_docs(), old_to_new);
    ASSERT_TRUE(written.has_value()) << written.error().display();
  }
  FastFieldReaders readers(const Schema& schema) const {
    auto slice = directory->open_slice("seg.fast");
    EXPECT_TRUE(slice.has_value());
    auto readers = FastFieldReaders::open(*slice, schema);
    EXPECT_TRUE(readers.has_value()) << (readers ? "" : readers.error().display());
    return std::move(*readers);
  }
};

}  // namespace textrix::fastfield::testing
