/*
 * Checks field norms from the id table up to files on disk. The table tests pin the length of
 * chosen ids and compare the search with a linear scan; the writer tests look at the buffers in
 * memory; the fixture tests serialise a writer into a temporary directory and read the result back
 * through the readers. Most writer cases share one mixed schema, whose field ids are the order in
 * which its fields are added.
 */
#include <numeric>

#include <gtest/gtest.h>

#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/directory/tests/temp_dir.hpp"
#include "textrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "textrix/src/fieldnorm/fieldnorm_table.hpp"
#include "textrix/src/fieldnorm/fieldnorms_writer.hpp"

namespace textrix {
namespace {

TEST(FieldNormTableTest, GoldenEntries) {
  struct Row {
    std::uint8_t id;
    std::uint32_t value;
  };
  // Worked example for id 100: b = 76, its low three bits are 4, so (4 | 8) << (9 - 1) = 3072, and
  // adding 24 gives 3096.
  const Row rows[] = {{0, 0},       {24, 24},       {40, 40},          {41, 42},
                      {48, 56},     {49, 60},       {64, 152},         {100, 3096},
                      {128, 32792}, {192, 8388632}, {254, 1879048216}, {255, 2013265944}};
  // The cast makes a failure print the id as a number; a std::uint8_t would be streamed as a
  // character.
  for (const Row& r : rows) EXPECT_EQ(fieldnorm_id_to_count(r.id), r.value) << int(r.id);
  // Strict growth is what the binary search depends on: with equal or falling neighbours, "the
  // last entry not above" could not be found by halving.
  for (int i = 1; i < 256; ++i) EXPECT_LT(kFieldNormTable[i - 1], kFieldNormTable[i]);
}

TEST(FieldNormTableTest, CountToIdPicksTheLastEntryNotAbove) {
  struct Case {
    std::uint32_t count;
    std::uint8_t id;
  };
  // Pairs on either side of a step: ids 48 and 49 stand for 56 and 60, so 59 still rounds down to
  // 48. The largest 32-bit count shows that everything past the last entry stays at 255.
  const Case cases[] = {
      {0, 0},       {40, 40},     {41, 40},          {42, 41},          {59, 48},          {60, 49},
      {32791, 127}, {32792, 128}, {2013265943, 254}, {2013265944, 255}, {4294967295u, 255}};
  for (const Case& c : cases) EXPECT_EQ(count_to_fieldnorm_id(c.count), c.id) << c.count;
  // Against a linear scan at every table entry and its neighbours.
  for (int i = 0; i < 256; ++i) {
    // Offset 0 hits an entry exactly. Offset 1 reaches the next entry for ids 0 to 39, where the
    // step is 1, and falls between two entries from id 40 on. The largest sum, 2,013,265,945,
    // still fits in 32 bits.
    for (std::uint32_t d : {0u, 1u}) {
      const std::uint32_t count = kFieldNormTable[i] + d;
      std::uint8_t expected = 0;
      for (int j = 0; j < 256; ++j) {
        // The scan runs upwards without stopping, so the last match wins, which is the largest
        // fitting id.
        if (kFieldNormTable[j] <= count) expected = static_cast<std::uint8_t>(j);
      }
      EXPECT_EQ(count_to_fieldnorm_id(count), expected) << count;
    }
  }
}

// Mixes fields that keep norms (0, 3 and 6) with fields that miss one condition each. Tests refer
// to these fields by number, so inserting or reordering one shifts the ids they use. Field 0
// leaves the norms flag at its default and is expected to have a buffer.
Schema mixed_schema() {
  SchemaBuilder b;
  TextOptions with_norms;
  with_norms.indexing = TextFieldIndexing{};
  TextOptions no_norms;
  no_norms.indexing = TextFieldIndexing{};
  no_norms.indexing->fieldnorms = false;
  b.add_field(FieldEntry::new_text("body", with_norms));            // 0: entry
  b.add_field(FieldEntry::new_text("stored_only", TextOptions{}));  // 1: no indexing
  b.add_field(FieldEntry::new_text("title", no_norms));             // 2: flag clear
  b.add_field(FieldEntry::new_u64("n", NumericOptions{.indexed = true, .fieldnorms = true}));   // 3
  b.add_field(FieldEntry::new_u64("m", NumericOptions{.indexed = false, .fieldnorms = true}));  // 4
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{};
  b.add_field(FieldEntry::new_unchecked("j", FieldType::json_object(json)));  // 5: never
  b.add_field(FieldEntry::new_unchecked(
      "ip", FieldType::ip_addr(IpAddrOptions{.indexed = true, .fieldnorms = true})));
  return std::move(b).build();
}

TEST(FieldNormsWriterTest, EntriesByFieldType) {
  const FieldNormsWriter writer(mixed_schema());
  const bool expected[] = {true, false, false, true, false, false, true};
  for (std::uint32_t f = 0; f < 7; ++f) EXPECT_EQ(writer.buffer(f) != nullptr, expected[f]) << f;
  EXPECT_EQ(writer.buffer(99), nullptr);
}

TEST(FieldNormsWriterTest, RecordPadsSkippedDocumentsAndRefusesGoingBack) {
  FieldNormsWriter writer(mixed_schema());
  // The first record of the field jumps straight to document 5, so five zero bytes go in before
  // it. Length 42 is stored as id 41, because table entry 41 is 42.
  writer.record(5, 0, 42);
  writer.record(1, 1, 3);   // no entry: ignored
  writer.record(1, 99, 3);  // beyond the schema: ignored
  EXPECT_EQ(*writer.buffer(0), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 41}));
  writer.fill_up_to_max_doc(8);
  EXPECT_EQ(writer.buffer(0)->size(), 8u);
  writer.fill_up_to_max_doc(2);  // never shortens
  EXPECT_EQ(writer.buffer(0)->size(), 8u);
  // Document 7 was only padded, never recorded, yet it is refused too: padding occupies the slot
  // just as a recorded value does. The call runs in a death-test child process, so `writer` here
  // is unaffected.
  EXPECT_DEATH(writer.record(7, 0, 1), "Cannot register a given fieldnorm twice");
  FieldNormsWriter other(mixed_schema());
  other.record(7, 3, 1);
  EXPECT_DEATH(other.record(3, 3, 1), "Cannot register a given fieldnorm twice");
}

class FieldNormFileTest : public ::testing::Test {
 protected:
  // Serialises into a new file on each call, so one test can hold several results side by side.
  // `serialize` closes the composite itself, which is why the file can be opened for reading right
  // afterwards.
  FileSlice write(const FieldNormsWriter& writer, const std::optional<DocIdRemap>& remap) {
    auto dir = MmapDirectory::open(tmp_.path());
    EXPECT_TRUE(dir.has_value());
    const std::string name = "s" + std::to_string(files_++) + ".fieldnorm";
    auto out = dir->create_writer(name);
    EXPECT_TRUE(out.has_value());
    CompositeFileWriter composite(std::move(*out));
    EXPECT_TRUE(writer.serialize(composite, remap).has_value());
    auto slice = dir->open_slice(name);
    EXPECT_TRUE(slice.has_value());
    return *slice;
  }
  test::TempDir tmp_;
  int files_ = 0;
};

TEST_F(FieldNormFileTest, SectionsHoldOneBytePerDocumentInTheMappedOrder) {
  FieldNormsWriter writer(mixed_schema());
  // Lengths 0, 20, 40 and 60 are all exact table entries (ids 0, 20, 40 and 49), so reading a
  // length back returns the recorded number without rounding.
  for (std::uint32_t doc = 0; doc < 4; ++doc) writer.record(doc, 0, doc * 20);
  writer.record(2, 3, 60);
  // Field 3 has three bytes at this point and field 6 has none. Without the padding, the mapped
  // write below would panic, since its first old id is 3.
  writer.fill_up_to_max_doc(4);

  auto readers = FieldNormReaders::open(write(writer, std::nullopt));
  ASSERT_TRUE(readers.has_value());
  auto body = readers->get_field(0);
  ASSERT_TRUE(body.has_value() && body->has_value());
  EXPECT_EQ((*body)->num_docs(), 4u);
  EXPECT_EQ((*body)->fieldnorm(3), 60u);
  EXPECT_EQ((*body)->fieldnorm_id(2), 40u);
  EXPECT_FALSE(readers->get_field(2)->has_value());  // no entry, no section

  // The two lists are inverses: new document 0 is old document 3, so old_to_new[3] is 0. The ids
  // of field 0 therefore become 49, 0, 40, 20. The remap only borrows the lists, so they are named
  // locals that outlive the write.
  const std::vector<std::uint32_t> new_to_old = {3, 0, 2, 1};
  const std::vector<std::uint32_t> old_to_new = {1, 3, 2, 0};
  auto mapped = FieldNormReaders::open(write(writer, DocIdRemap{new_to_old, old_to_new}));
  ASSERT_TRUE(mapped.has_value());
  auto mapped_body = mapped->get_field(0);
  ASSERT_TRUE(mapped_body.has_value() && mapped_body->has_value());
  for (std::uint32_t j = 0; j < 4; ++j) {
    EXPECT_EQ((*mapped_body)->fieldnorm_id(j), (*body)->fieldnorm_id(new_to_old[j])) << j;
  }
  // A caller that knows the document count refuses a section of another length.
  auto wrong = readers->get_field_checked(0, 5);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), TextrixError::Kind::DataCorruption);
  EXPECT_TRUE(readers->get_field_checked(0, 4).has_value());
}

TEST_F(FieldNormFileTest, SchemaWithoutEntriesWritesOnlyTheEmptyTable) {
  SchemaBuilder b;
  b.add_field(FieldEntry::new_text("stored", TextOptions{}));
  FieldNormsWriter writer(std::move(b).build());
  // No field has a buffer, so padding changes nothing and the document count leaves no trace in
  // the file.
  writer.fill_up_to_max_doc(10);
  const FileSlice file = write(writer, std::nullopt);
  auto bytes = file.read_bytes();
  ASSERT_TRUE(bytes.has_value());
  // VInt count 0, then the table length (1) as u32.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end()),
            (std::vector<std::uint8_t>{0x80, 1, 0, 0, 0}));
  auto readers = FieldNormReaders::open(file);
  ASSERT_TRUE(readers.has_value());
  EXPECT_FALSE(readers->get_field(0)->has_value());
  // A constant reader needs no file: document 6, the last of seven, gets id 1, which stands for
  // length 1.
  const FieldNormReader constant = FieldNormReader::constant(7, 1);
  EXPECT_EQ(constant.fieldnorm(6), 1u);
  EXPECT_EQ(constant.num_docs(), 7u);
}

}  // namespace
}  // namespace textrix
