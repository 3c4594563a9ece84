// A damaged "fast" file (every truncation, seeded byte flips) opened through the memory-mapped
// directory: every failure must be an error value, and whatever still opens must read without
// touching bytes outside the file (checked under ASan in CI).
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fastfield_test_util.hpp"
#include "textrix/columnar/reader/dynamic_column.hpp"
#include "textrix/columnar/writer/columnar_writer.hpp"

namespace textrix::fastfield {
namespace {

using columnar::NumericalValue;

std::vector<std::uint8_t> sample_file() {
  columnar::ColumnarWriter writer;
  for (std::uint32_t d = 0; d < 300; ++d) {
    writer.record_numerical(d, "full", NumericalValue::u64(d * 3));
    if (d % 3 == 0) writer.record_numerical(d, "opt", NumericalValue::i64(-static_cast<std::int64_t>(d)));
    if (d % 4 == 0) {
      writer.record_numerical(d, "multi", NumericalValue::f64(d / 2.0));
      writer.record_numerical(d, "multi", NumericalValue::f64(d / 4.0));
    }
    EXPECT_TRUE(writer.record_str(d, "s", "t" + std::to_string(d % 17)).has_value());
    writer.record_bool(d, "b", d % 2 == 0);
    writer.record_ip(
        d, "ip",
        columnar::Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, static_cast<std::uint8_t>(d)});
    writer.record_datetime(d, "dt", static_cast<std::int64_t>(d) * 1000);
  }
  columnar::VecSink sink;
  EXPECT_TRUE(writer.serialize(300, std::nullopt, sink).has_value());
  return std::move(sink.bytes());
}

// Opens every column and reads a bounded number of documents and rows from each.
void exercise(const FileSlice& file) {
  auto reader = columnar::open_columnar(file);
  if (!reader) return;
  auto columns = reader->list_columns();
  if (!columns) return;
  const std::uint32_t docs = std::min<std::uint32_t>(reader->num_docs(), 400);
  for (const auto& entry : *columns) {
    auto column = columnar::open_dynamic_column(entry.handle);
    (void)columnar::open_u64_lenient(entry.handle);
    if (!column) continue;
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          for (std::uint32_t doc = 0; doc < docs; ++doc) {
            if constexpr (std::is_base_of_v<columnar::BytesColumn, C>) {
              const auto rows = c.ords().row_range(doc);
              for (std::uint32_t r = rows.start; r < rows.end && r < rows.start + 8; ++r) {
                std::string term;
                (void)c.ord_to_bytes(c.ords().values->get_val(r), term);
              }
            } else {
              const auto rows = c.row_range(doc);
              for (std::uint32_t r = rows.start; r < rows.end && r < rows.start + 8; ++r)
                (void)c.values->get_val(r);
              (void)c.index.has_value(doc);
            }
          }
        },
        *column);
  }
}

TEST(CorruptFastFileTest, TruncationsAndFlipsAreErrorValues) {
  const auto good = sample_file();
  testing::FastFile file;
  std::size_t opened = 0;
  auto check = [&](const std::vector<std::uint8_t>& bytes, const std::string& name) {
    // A plain rewrite (no sync per case): the previous mapping was released with its slice.
    file.dir.write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto slice = file.directory->open_slice(name);
    ASSERT_TRUE(slice.has_value());
    if (columnar::open_columnar(*slice)) ++opened;
    exercise(*slice);
  };
  for (std::size_t cut = 0; cut < good.size(); cut += 1 + cut / 64) {
    check(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)),
          "cut.fast");
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 800; ++i) {
    SCOPED_TRACE(::testing::Message() << "flip " << i << " of seed 7");
    auto bytes = good;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    check(bytes, "flip.fast");
  }
  EXPECT_GT(opened, 0u);  // flips inside column bytes leave the file openable
}

}  // namespace
}  // namespace textrix::fastfield
