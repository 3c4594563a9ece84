/*
 * Tests the space reports at three levels: merging hand-made entries, reading a small composite
 * file with known section sizes, and reporting on a real segment written through IndexWriter. The
 * first two compare exact numbers. The last checks component names and relations between sizes,
 * since the compressed sizes are not fixed by the test.
 */
#include "textrix/src/space_usage/space_usage.hpp"

#include <gtest/gtest.h>

#include "textrix/src/directory/ram_directory.hpp"
#include "textrix/src/index/index_writer.hpp"

namespace textrix {
namespace {

using Sub = std::vector<std::optional<std::uint64_t>>;

// The total is 8 + 5 + 100 + 10 = 123, of which "body" has 13 and "tag" 110.
TEST(SpaceUsageTest, MergingEntriesAddsSizesSectionsAndColumns) {
  FieldBytes a{"body", 8, {std::nullopt, 7, 1}, std::nullopt};
  FieldBytes b{"body", 5, {5, std::nullopt}, std::nullopt};
  FieldBytes c{"tag", 100, {}, ColumnBytes{60, 40}};
  FieldBytes d{"tag", 10, {}, ColumnBytes{std::nullopt, 10}};
  const PerFieldBytes merged = merge_field_bytes({a, b, c, d});
  EXPECT_EQ(merged.total, 123u);
  EXPECT_EQ(merged.fields.at("body").num_bytes, 13u);
  // Slot 0 comes from the second entry, slot 1 from the first because the second has it absent,
  // and slot 2 lies beyond the second entry's list.
  EXPECT_EQ(merged.fields.at("body").sub_num_bytes, (Sub{5, 7, 1}));
  // The rest of the column adds up to 40 + 10 = 50, while the dictionary stays at 60 because the
  // other column has none.
  EXPECT_EQ(merged.fields.at("tag").column, (ColumnBytes{60, 50}));
  EXPECT_EQ(merge_field_bytes({}), PerFieldBytes{});
}

TEST(SpaceUsageTest, CompositeSectionsGoToTheirFields) {
  SchemaBuilder b;
  b.add_field(FieldEntry::new_text("a", {}));
  b.add_field(FieldEntry::new_text("b", {}));
  const Schema schema = std::move(b).build();
  RamDirectory dir;
  {
    auto writer = dir.create_writer(Path("c"));
    ASSERT_TRUE(writer.has_value());
    CompositeFileWriter composite(std::move(*writer));
    const std::vector<std::uint8_t> three(3), four(4), nine(9);
    // The arguments are the field id and the section number. Field 1 is written before field 0 and
    // skips section 1, so the result must follow the stored keys and not the order of writing.
    ASSERT_TRUE(composite.start_sub_file_at(1, 0).write(three).has_value());
    ASSERT_TRUE(composite.start_sub_file_at(1, 2).write(four).has_value());
    ASSERT_TRUE(composite.start_sub_file_at(0, 0).write(nine).has_value());
    // Closing completes the file; it has to happen before the file is opened for reading below.
    ASSERT_TRUE(composite.close().has_value());
  }
  auto file = CompositeFile::open(*dir.open_slice(Path("c")));
  ASSERT_TRUE(file.has_value());
  const PerFieldBytes bytes = per_field_bytes_of_composite(*file, schema);
  // 3 + 4 + 9 = 16 bytes, with nothing counted for the composite's own bookkeeping.
  EXPECT_EQ(bytes.total, 16u);
  EXPECT_EQ(bytes.fields.at("a").sub_num_bytes, (Sub{9}));
  EXPECT_EQ(bytes.fields.at("b").sub_num_bytes, (Sub{3, std::nullopt, 4}));
  EXPECT_EQ(per_field_bytes_of_composite(CompositeFile::empty(), schema), PerFieldBytes{});
}

TEST(SpaceUsageTest, SegmentReportAccountsEveryComponent) {
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};  // no positions
  body.stored = true;
  b.add_field(FieldEntry::new_text("body", body));
  // Not indexed, only a fast field: this one should show up under "fast_fields" and add nothing to
  // the postings.
  TextOptions tag;
  tag.fast.tokenizer = "raw";
  b.add_field(FieldEntry::new_text("tag", tag));
  auto index = Index::create(std::make_unique<RamDirectory>(), std::move(b).build(), {});
  ASSERT_TRUE(index.has_value());
  {
    auto writer = IndexWriter::create(*index, {15'000'000, 1, 1}, HeldLock());
    ASSERT_TRUE(writer.has_value());
    for (int i = 0; i < 50; ++i) {
      DefaultDocument doc;
      (void)doc.add_field_value(Field{0}, OwnedValue(std::string("some words ") + std::to_string(i)));
      (void)doc.add_field_value(Field{1}, OwnedValue(std::string(i % 2 ? "odd" : "even")));
      ASSERT_TRUE((*writer)->add_document(std::move(doc)));
    }
    // The documents have to be committed before the index lists a searchable segment, which
    // metas.at(0) relies on.
    ASSERT_TRUE((*writer)->commit());
  }
  const std::vector<SegmentMeta> metas = *index->searchable_segment_metas();
  auto reader = index->open_segment_reader(metas.at(0));
  ASSERT_TRUE(reader.has_value());
  auto report = segment_space_usage(**reader);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  std::vector<std::string> names;
  for (const auto& [name, c] : *report) names.push_back(name);
  // The names arrive sorted because the report is an ordered map. "positions" is listed although
  // no field records positions; its total is 0.
  EXPECT_EQ(names, (std::vector<std::string>{"fast_fields", "fieldnorms", "positions", "postings", "store",
                                             "termdict"}));
  EXPECT_EQ(std::get<PerFieldBytes>(report->at("positions")).total, 0u);
  const auto& postings = std::get<PerFieldBytes>(report->at("postings"));
  // Field 0 is "body". Its bytes alone make up the whole total, so "tag" contributes no postings.
  EXPECT_EQ(postings.total, (*reader)->postings_composite().space_usage_by_field().at(0));
  EXPECT_EQ(postings.fields.begin()->first, "body");
  const auto& fast = std::get<PerFieldBytes>(report->at("fast_fields"));
  ASSERT_TRUE(fast.fields.contains("tag"));
  const ColumnBytes tag_column = *fast.fields.at("tag").column;
  EXPECT_GT(*tag_column.dictionary_num_bytes, 0u);
  // The two parts of the split must account for the whole column, with no bytes left over.
  EXPECT_EQ(fast.fields.at("tag").num_bytes, *tag_column.dictionary_num_bytes + tag_column.column_num_bytes);
  const auto& store = std::get<StoreBytes>(report->at("store"));
  EXPECT_GT(store.data, 0u);
  // An upper bound and not an equality, because the store file also ends with a footer that
  // belongs to neither part.
  EXPECT_LE(store.total(), (*reader)->store_file().len());
}

}  // namespace
}  // namespace textrix
