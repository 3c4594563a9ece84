/*
 * Checks the index meta text in both directions: what serialize_index_meta writes, what
 * parse_index_meta accepts or refuses, and how load_index_meta reports a file that is absent or
 * not UTF-8. The round trip compares serialized text again rather than structs, so what the writer
 * emits must survive the reader. Parsing tracks segments in a SegmentMetaRegistry, whose living
 * count then shows whether refused input left any records behind.
 */
#include "textrix/src/segment/index_meta.hpp"

#include <gtest/gtest.h>

#include "textrix/src/directory/ram_directory.hpp"
#include "textrix/src/schema/schema_json.hpp"

namespace textrix {
namespace {

// Compared as a whole string, so key order, the two-space indent and the lack of a final newline
// all count. Members still unset in a fresh IndexMeta, such as the payload, do not appear at all.
constexpr std::string_view kExample = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
    {
      "name": "body",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": false,
        "fast": false
      }
    }
  ],
  "opstamp": 0
})";

// Builds the schema that kExample spells out: WithFreqsAndPositions is written there as
// "position", and the options left untouched here come out as false.
Schema body_schema() {
  SchemaBuilder b;
  TextOptions o;
  o.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_field(FieldEntry::new_text("body", o));
  return std::move(b).build();
}

TEST(IndexMetaTest, NewIndexMetaMatchesTheDocumentedTextByteForByte) {
  IndexMeta meta;
  meta.schema = body_schema();
  EXPECT_EQ(serialize_index_meta(meta), kExample);
}

TEST(IndexMetaTest, OptionalMembersRoundTrip) {
  SegmentMetaRegistry registry;
  IndexMeta meta;
  meta.schema = body_schema();
  meta.index_settings.sort_by_field = IndexSortByField{"id", Order::Desc};
  // True is the default and is absent from kExample, so false is needed to see this member written
  // out.
  meta.index_settings.docstore.dedicated_thread = false;
  meta.index_settings.docstore.compressor = StoreCompressor::None;
  meta.persisted_custom_extensions = {"vec", "vec"};
  meta.opstamp = 42;
  // Quotes and a newline force JSON escaping; the last check of this test needs the unescaped
  // value back.
  meta.payload = "say \"hi\"\n";
  InnerSegmentMeta a;
  // Parsed from the form without hyphens, yet the text written below must hold the hyphenated one.
  a.segment_id = *SegmentId::parse("67e5504410b1426f9247bb680e5fe0c8");
  // The largest 32-bit value. One more, 4294967296, is refused in the error table below.
  a.max_doc = 4294967295u;
  a.deletes = DeleteMeta{3, 17};
  meta.segments.push_back(registry.track(a));
  const std::string text = serialize_index_meta(meta);
  EXPECT_NE(text.find("\"docstore_compress_dedicated_thread\": false"), std::string::npos);
  EXPECT_NE(text.find("\"segment_id\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\""), std::string::npos);
  auto back = parse_index_meta(text, registry);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(serialize_index_meta(*back), text);
  EXPECT_FALSE(back->segments.front().include_temp_doc_store());
  EXPECT_EQ(back->payload, meta.payload);
}

TEST(IndexMetaTest, ReaderDefaultsAndLeniency) {
  SegmentMetaRegistry registry;
  // One input gathers what the reader tolerates: a braced upper-case id, a urn:uuid id, null for
  // optional members, an unknown nested member, and whitespace after the closing brace. It has no
  // index_settings, which is why the docstore defaults checked below apply.
  const std::string minimal =
      R"({"segments":[{"segment_id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","max_doc":3,"include_temp_doc_store":true},)"
      R"({"segment_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c9","max_doc":1,"deletes":null}],)"
      R"("schema":[],"opstamp":7,"payload":null,"unknown":{"deep":[1,2]}})"
      "\n  \n";
  auto meta = parse_index_meta(minimal, registry);
  ASSERT_TRUE(meta.has_value()) << meta.error().display();
  EXPECT_EQ(meta->index_settings.docstore.compressor, StoreCompressor::Lz4);
  EXPECT_EQ(meta->index_settings.docstore.block_bytes, 16384u);
  EXPECT_TRUE(meta->index_settings.docstore.dedicated_thread);
  EXPECT_FALSE(meta->payload.has_value());
  EXPECT_TRUE(meta->persisted_custom_extensions.empty());
  ASSERT_EQ(meta->segments.size(), 2u);
  EXPECT_EQ(meta->segments[0].id().hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The input says true for this segment, but a parsed segment starts with the flag cleared.
  EXPECT_FALSE(meta->segments[0].include_temp_doc_store());
  // Both records count as living because meta->segments still holds them.
  EXPECT_EQ(registry.living_count(), 2u);
}

// Every refusal is DataCorruption on "meta.json" with the parse error and the whole text.
TEST(IndexMetaTest, ReaderErrorTable) {
  // The message is looked up as a substring, so a row may give just a fragment such as "u32".
  struct Case {
    std::string text;
    std::string message;  // the reader's message inside the comment
  };
  // The valid members that complete a row, so that the row's own fault is what gets reported.
  // Despite the name it holds no segment, and each row adds the closing brace itself.
  const std::string seg = R"("schema":[],"opstamp":1)";
  // Some rows sit right beside accepted input: 4294967296 is one past the 32-bit range, and "Lz4"
  // differs from "lz4" only in case. A codec that is known but not enabled ("zstd") gets a
  // different message from an unknown one.
  const std::vector<Case> cases = {
      {"", "EOF while parsing"},
      {"  \n", "EOF while parsing"},
      {R"({"schema":[],"opstamp":1})", "missing field `segments`"},
      {R"({"segments":[],"opstamp":1})", "missing field `schema`"},
      {R"({"segments":[],"schema":[]})", "missing field `opstamp`"},
      {R"({"segments":[],"segments":[],)" + seg + "}", "duplicate field `segments`"},
      {R"({"segments":[{"max_doc":1}],)" + seg + "}", "missing field `segment_id`"},
      {R"({"segments":[{"segment_id":"67e5504410b1426f9247bb680e5fe0c8"}],)" + seg + "}",
       "missing field `max_doc`"},
      {R"({"segments":[{"segment_id":"67e5504410b1426f9247bb680e5fe0c8","max_doc":4294967296}],)" + seg + "}",
       "u32"},
      {R"({"segments":[{"segment_id":7,"max_doc":1}],)" + seg + "}", "a formatted UUID string"},
      {R"({"segments":[{"segment_id":"nope","max_doc":1}],)" + seg + "}", "UUID parsing failed: "},
      {R"({"segments":[{"segment_id":"67e5504410b1426f9247bb680e5fe0c8","max_doc":1,"deletes":{"opstamp":1}}],)" +
           seg + "}",
       "missing field `num_deleted_docs`"},
      {R"({"index_settings":{"docstore_compression":"zstd"},"segments":[],)" + seg + "}",
       "unsupported variant `zstd`, please enable textrix's `zstd-compression` feature"},
      {R"({"index_settings":{"docstore_compression":"Lz4"},"segments":[],)" + seg + "}",
       "unknown variant `Lz4`, expected `none` or `lz4`"},
      {R"({"segments":[],)" + seg + "} {}", "trailing characters"},
      {R"({"persisted_custom_extensions":["../../etc"],"segments":[],)" + seg + "}",
       "invalid custom extension"},
      {R"({"persisted_custom_extensions":["a/b"],"segments":[],)" + seg + "}", "invalid custom extension"},
  };
  for (const Case& c : cases) {
    // A new registry for each row, so the living count at the end of the loop body speaks for that
    // row alone.
    SegmentMetaRegistry registry;
    auto meta = parse_index_meta(c.text, registry);
    ASSERT_FALSE(meta.has_value()) << c.text;
    const DataCorruption* dc = meta.error().data_corruption_value();
    ASSERT_NE(dc, nullptr) << c.text;
    EXPECT_EQ(dc->filepath, Path("meta.json"));
    // The comment is checked in three parts: a fixed prefix, the parser's message, and the marker
    // that introduces the offending text.
    EXPECT_TRUE(dc->comment.starts_with("Meta file cannot be deserialized. Error(\"")) << dc->comment;
    EXPECT_NE(dc->comment.find(c.message), std::string::npos) << c.text << " -> " << dc->comment;
    EXPECT_NE(dc->comment.find(". Content: \""), std::string::npos) << dc->comment;
    EXPECT_EQ(registry.living_count(), 0u);
  }
}

TEST(IndexMetaTest, LoadReportsMissingFilesAndInvalidUtf8) {
  RamDirectory dir;
  SegmentMetaRegistry registry;
  auto missing = load_index_meta(dir, registry);
  ASSERT_FALSE(missing.has_value());
  // An absent file keeps its own error kind, so a caller can tell it from a damaged one, which is
  // reported as data corruption.
  EXPECT_EQ(missing.error().kind(), TextrixError::Kind::OpenReadError);
  // The byte 0xff cannot occur in UTF-8, so the file is refused with a message of its own instead
  // of the JSON parse error used in the table above.
  const std::uint8_t bad[] = {'{', 0xff, '}'};
  ASSERT_TRUE(dir.write_atomic(Path("meta.json"), bad));
  auto invalid = load_index_meta(dir, registry);
  ASSERT_FALSE(invalid.has_value());
  ASSERT_NE(invalid.error().data_corruption_value(), nullptr);
  EXPECT_EQ(invalid.error().data_corruption_value()->comment, "Meta file does not contain valid utf8 file.");
}

}  // namespace
}  // namespace textrix
