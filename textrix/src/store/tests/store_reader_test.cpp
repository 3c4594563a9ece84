#include "textrix/src/store/store_reader.hpp"

#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "textrix/common/bit_set.hpp"
#include "textrix/common/vint.hpp"
#include "textrix/src/schema/schema.hpp"
#include "textrix/src/store/block_cache.hpp"
#include "textrix/src/store/doc_store_footer.hpp"
#include "textrix/src/store/messages.hpp"
#include "textrix/src/store/store_compressor.hpp"
#include "textrix/src/store/tests/store_test_util.hpp"

namespace textrix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::checkpoints_of;
using test::open_store;
using test::read_all;
using test::write_store;

Bytes file_bytes(const RamDirectory& dir, const std::string& name) { return dir.read_atomic(name).value(); }

std::expected<StoreReader, IoError> open_bytes(Bytes bytes, std::size_t cache = 0) {
  return StoreReader::open(FileSlice(OwnedBytes(std::move(bytes))), cache);
}

TEST(StoreReaderTest, OpenRefusesDamagedFooters) {
  RamDirectory dir;
  write_store(dir, "s", test::fixed_docs(30, 20), {StoreCompressor::Lz4, 100});
  const Bytes good = file_bytes(dir, "s");
  const std::size_t footer = good.size() - DocStoreFooter::kSizeInBytes;
  const auto index_offset =
      static_cast<std::size_t>(DocStoreFooter::decode({good.data() + footer, 28}).value().index_offset_bytes);
  struct Case {
    const char* name;
    Bytes bytes;
    IoErrorKind kind;
    std::string message;  // empty: any
  };
  auto patched = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  const Case cases[] = {
      {"27 bytes", Bytes(27, 0), IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."},
      {"version 4", patched(footer, 4), IoErrorKind::InvalidData, "Invalid doc store version 4"},
      {"version 0", patched(footer, 0), IoErrorKind::InvalidData, "Invalid doc store version 0"},
      {"compressor 7", patched(footer + 12, 7), IoErrorKind::InvalidData, "unknown compressor id 7"},
      {"index offset beyond the file", patched(footer + 11, 1), IoErrorKind::InvalidData, ""},
      {"layer count beyond the index", patched(index_offset, 0xFF), IoErrorKind::InvalidData, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = open_bytes(c.bytes);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(reader.error().message(), c.message);
    }
  }
  ASSERT_TRUE(open_bytes(good));
}

TEST(StoreReaderTest, EightBlocksMakeTwoLayersAndEveryDocumentIsFound) {
  RamDirectory dir;
  // Documents of 40 bytes and blocks of 100: three documents a block, 24 documents in 8 blocks.
  const auto docs = test::fixed_docs(24, 40);
  write_store(dir, "s", docs, {StoreCompressor::Lz4, 100});
  const StoreReader reader = open_store(dir, "s", 2);
  ASSERT_EQ(checkpoints_of(reader).size(), 8u);
  EXPECT_EQ(reader.skip_index().num_layers(), 2u);
  for (std::uint32_t i = 0; i < docs.size(); ++i)
    EXPECT_EQ(reader.read_document_bytes(i)->as_string_view(), docs[i]);
  const auto past = reader.read_document_bytes(24);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), TextrixError::Kind::InvalidArgument);
  EXPECT_EQ(past.error().text(), "Failed to lookup Doc #24.");
}

TEST(StoreReaderTest, CacheHitsAndMisses) {
  RamDirectory dir;
  write_store(dir, "s", test::fixed_docs(6, 40), {StoreCompressor::Lz4, 100});  // blocks A = 0..3, B = 3..6
  struct Case {
    std::size_t capacity;
    std::vector<std::uint32_t> reads;
    std::uint64_t hits;
    std::uint64_t misses;
  };
  const Case cases[] = {
      {1, {0, 1, 3, 2}, 1, 3},  // A miss, A hit, B miss (evicts A), A miss
      {2, {0, 1, 3, 2}, 2, 2},  // both blocks stay
      {0, {0, 0, 0}, 0, 3},     // no cache: every read decompresses
      {1, {4, 5, 3, 4}, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    const StoreReader reader = open_store(dir, "s", c.capacity);
    for (std::uint32_t doc : c.reads) ASSERT_TRUE(reader.read_document_bytes(doc));
    const BlockCacheStats stats = reader.cache_stats();
    EXPECT_EQ(stats.hits, c.hits);
    EXPECT_EQ(stats.misses, c.misses);
    EXPECT_LE(stats.cached_blocks, c.capacity);
  }
}

TEST(StoreReaderTest, DocumentsShareTheCachedBlockAfterEviction) {
  RamDirectory dir;
  const auto docs = test::fixed_docs(6, 40);
  write_store(dir, "s", docs, {StoreCompressor::Lz4, 100});
  const StoreReader reader = open_store(dir, "s", 1);
  const OwnedBytes first = reader.read_document_bytes(0).value();
  ASSERT_TRUE(reader.read_document_bytes(5));  // evicts the first block
  EXPECT_EQ(first.as_string_view(), docs[0]);
}

// The cache bounded in bytes: the least recently used blocks leave until a block fits, a block
// above an eighth of the bound is not kept (and drops an older copy under its key), the block
// bound still holds, and two stores' blocks at the same byte start are two entries.
TEST(BlockCacheTest, BytesAndBlocksBoundWhatItKeeps) {
  struct Step {
    BlockKey key;
    std::size_t len;  // a put of that many bytes; 0: a get, which must hit
  };
  // Blocks 0..n-1 of store 0, `len` bytes each.
  const auto fill = [](std::size_t n, std::size_t len) {
    std::vector<Step> steps;
    for (std::size_t i = 0; i < n; ++i) steps.push_back({{0, i}, len});
    return steps;
  };
  const auto then = [](std::vector<Step> steps, std::initializer_list<Step> more) {
    steps.insert(steps.end(), more);
    return steps;
  };
  struct Case {
    const char* name;
    std::size_t blocks, bytes;
    std::vector<Step> steps;
    std::vector<BlockKey> held, absent;
    std::size_t held_bytes;
  };
  const BlockKey b0{0, 0}, b1{0, 1}, b2{0, 2}, b3{0, 3}, b9{0, 9}, other_b0{1, 0};
  const Case cases[] = {
      {"the least recently used leaves first",
       SIZE_MAX,
       800,
       then(fill(8, 100), {{b0, 0}, {b9, 100}}),
       {b0, b9, b2},
       {b1},
       800},
      {"several leave for one block",
       SIZE_MAX,
       800,
       then(fill(20, 40), {{b9, 0}, {{0, 99}, 100}}),
       {b3, b9, {0, 99}},
       {b0, b1, b2},
       780},
      {"above an eighth of the bound: not kept", SIZE_MAX, 800, {{b0, 50}, {b1, 101}}, {b0}, {b1}, 50},
      {"a large copy drops the small one", SIZE_MAX, 800, {{b0, 50}, {b0, 200}}, {}, {b0}, 0},
      {"a new copy replaces the old", SIZE_MAX, 800, {{b0, 50}, {b0, 60}}, {b0}, {}, 60},
      {"the block bound", 2, SIZE_MAX, {{b0, 10}, {b1, 10}, {b2, 10}}, {b1, b2}, {b0}, 20},
      {"two stores, one byte start", SIZE_MAX, 800, {{b0, 10}, {other_b0, 20}}, {b0, other_b0}, {}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockCache cache(c.blocks, c.bytes);
    for (const Step& step : c.steps) {
      if (step.len == 0) {
        ASSERT_TRUE(cache.get(step.key));
      } else {
        cache.put(step.key,
                  OwnedBytes(std::vector<std::uint8_t>(step.len, static_cast<std::uint8_t>(step.len))));
      }
    }
    for (const BlockKey& key : c.held) EXPECT_TRUE(cache.contains(key)) << key.store << "/" << key.byte_start;
    for (const BlockKey& key : c.absent)
      EXPECT_FALSE(cache.contains(key)) << key.store << "/" << key.byte_start;
    EXPECT_EQ(cache.bytes(), c.held_bytes);
    if (c.name == std::string_view("two stores, one byte start")) {
      EXPECT_EQ(cache.get(b0)->len(), 10u);
      EXPECT_EQ(cache.get(other_b0)->len(), 20u);
    }
  }
}

// Readers that share one cache each read their own documents: every store has a block at byte 0,
// and a reader must never be handed another store's block.
TEST(StoreReaderTest, ReadersSharingOneCacheReadTheirOwnBlocks) {
  RamDirectory dir;
  const auto docs_a = test::random_docs(300, 1), docs_b = test::random_docs(300, 2);
  write_store(dir, "a", docs_a, {StoreCompressor::Lz4, 1024});
  write_store(dir, "b", docs_b, {StoreCompressor::Lz4, 1024});
  const auto cache = std::make_shared<BlockCache>(SIZE_MAX, 32 * 1024);
  const StoreReader a = StoreReader::open(dir.open_slice("a").value(), cache).value();
  const StoreReader b = StoreReader::open(dir.open_slice("b").value(), cache).value();
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint32_t doc = 0; doc < 300; doc += 7) {
      ASSERT_EQ(a.read_document_bytes(doc)->as_string_view(), docs_a[doc]) << doc;
      ASSERT_EQ(b.read_document_bytes(doc)->as_string_view(), docs_b[doc]) << doc;
    }
  }
  EXPECT_GT(a.cache_stats().hits, 0u);
  EXPECT_GT(b.cache_stats().hits, 0u);
  EXPECT_LE(cache->bytes(), 32u * 1024);
}

TEST(StoreReaderTest, RawDocumentsSkipDeletedDocuments) {
  RamDirectory dir;
  const auto docs = test::random_docs(100, 11);
  write_store(dir, "s", docs, {StoreCompressor::Lz4, 300});
  const StoreReader reader = open_store(dir, "s", 1);
  BitSet bits = BitSet::empty_up_to(100);
  std::vector<std::string> alive_docs;
  for (std::uint32_t i = 0; i < 100; i += 2) {
    bits.insert(i);
    alive_docs.push_back(docs[i]);
  }
  const AliveBitSet alive = AliveBitSet::from_bit_set(bits);
  EXPECT_EQ(read_all(reader, &alive), alive_docs);
  EXPECT_EQ(read_all(reader), docs);
}

TEST(StoreReaderTest, BlockBoundariesAndOffsetTable) {
  // A block of "ab", "", "cde": offsets 0, 2, 2 and count 3; the last document ends where the
  // offsets begin.
  const Bytes block{'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  const OwnedBytes owned(block);
  struct Case {
    Bytes block;
    std::uint32_t position;
    std::optional<std::pair<std::size_t, std::size_t>> range;
    TextrixError::Kind kind;
    std::string display;
  };
  const auto io = TextrixError::Kind::IoError;
  const Case cases[] = {
      {block, 0, std::pair<std::size_t, std::size_t>{0, 2}, io, ""},
      {block, 1, std::pair<std::size_t, std::size_t>{2, 2}, io, ""},
      {block, 2, std::pair<std::size_t, std::size_t>{2, 5}, io, ""},
      {block, 3, std::nullopt, io, "An IO error occurred: 'failed to fill whole buffer'"},
      {block, 4, std::nullopt, TextrixError::Kind::InternalError,
       "Internal error: 'Attempted to read doc from wrong block'"},
      {Bytes{1, 0, 0}, 0, std::nullopt, io, ""},                      // shorter than the count
      {Bytes{9, 0, 0, 0}, 0, std::nullopt, io, ""},                   // count beyond the block
      {Bytes{'a', 5, 0, 0, 0, 1, 0, 0, 0}, 0, std::nullopt, io, ""},  // start after the offsets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.block) + " @" + std::to_string(c.position));
    const auto range = block_read_index(OwnedBytes(c.block), c.position);
    if (c.range) {
      ASSERT_TRUE(range) << range.error().display();
      EXPECT_EQ(*range, *c.range);
      continue;
    }
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().kind(), c.kind);
    if (!c.display.empty()) {
      EXPECT_EQ(range.error().display(), c.display);
    }
  }
}

// Replaces the first Lz4 block of a store with `block` (same length), keeping everything else.
Bytes with_first_block(Bytes file, const StoreReader& reader, const Bytes& block) {
  const BlockCheckpoint cp = checkpoints_of(reader).front();
  EXPECT_EQ(cp.num_bytes(), block.size());
  std::copy(block.begin(), block.end(), file.begin() + static_cast<std::ptrdiff_t>(cp.byte_start));
  return file;
}

TEST(StoreReaderTest, DamagedBlocksAreErrorsAndTheRestStaysReadable) {
  RamDirectory dir;
  const auto docs = test::fixed_docs(9, 40);
  write_store(dir, "s", docs, {StoreCompressor::Lz4, 100});
  const Bytes good = file_bytes(dir, "s");
  const StoreReader good_reader = open_bytes(good).value();
  const std::size_t len = checkpoints_of(good_reader).front().num_bytes();

  Bytes huge = Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
  huge[0] = huge[1] = huge[2] = 0xFF;  // announces ~16 MiB from a few dozen bytes
  Bytes longer = Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
  longer[0] = static_cast<std::uint8_t>(longer[0] + 1);  // one byte more than the data gives
  Bytes garbage(len, 0xF0);  // the real length, then bytes the decoder cannot follow
  std::copy(good.begin(), good.begin() + 4, garbage.begin());
  for (const Bytes* block : {&huge, &longer, &garbage}) {
    const auto reader = open_bytes(with_first_block(good, good_reader, *block), 1);
    ASSERT_TRUE(reader);
    const auto doc = reader->read_document_bytes(1);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind(), TextrixError::Kind::IoError);
    EXPECT_EQ(doc.error().io_error()->kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(reader->read_document_bytes(4)->as_string_view(), docs[4]);

    // The walk reports each document of the bad block as an error and goes on.
    auto it = reader->raw_documents();
    std::vector<bool> ok;
    while (auto item = it.next()) {
      ok.push_back(item->has_value());
      if (!*item) {
        EXPECT_EQ(item->error().io_error()->message(), store_messages::kIteratorBlockError);
      }
    }
    EXPECT_EQ(ok, (std::vector<bool>{false, false, false, true, true, true, true, true, true}));
  }
  const auto shorter = open_bytes(with_first_block(good, good_reader, longer), 0);
  EXPECT_EQ(shorter->read_document_bytes(0).error().io_error()->message(),
            store_messages::kNotCompletelyDecompressed);
}

TEST(StoreReaderTest, VersionOneStoresReadDatesInMicroseconds) {
  SchemaBuilder builder;
  DateOptions options;
  options.stored = true;
  const Field date = builder.add_field(FieldEntry::new_unchecked("d", FieldType::date(options)));
  const Schema schema = std::move(builder).build();
  RamDirectory dir;
  auto writer = StoreWriter::create(dir.create_writer("s").value(), StoreCompressor::None, 100, false);
  DefaultDocument doc;
  ASSERT_TRUE(doc.add_field_value(date, OwnedValue(DateTime{5'000'000})));
  ASSERT_TRUE(writer->append_document(doc, schema));
  ASSERT_TRUE(std::move(*writer).close());

  Bytes file = file_bytes(dir, "s");
  const auto v3 = open_bytes(file);
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->version(), 3u);
  EXPECT_EQ(v3->get(0)->entry(0).second.to_owned(), OwnedValue(DateTime{5'000'000}));
  file[file.size() - DocStoreFooter::kSizeInBytes] = 2;
  const auto v2 = open_bytes(file);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->get(0)->entry(0).second.to_owned(), OwnedValue(DateTime{5'000'000}));
  file[file.size() - DocStoreFooter::kSizeInBytes] = 1;
  const auto v1 = open_bytes(file);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->version(), 1u);
  EXPECT_EQ(v1->get(0)->entry(0).second.to_owned(), OwnedValue(DateTime{5'000'000'000}));
}

TEST(StoreReaderTest, ConcurrentReadersShareOneCache) {
  RamDirectory dir;
  const std::uint64_t seed = 99;
  const auto docs = test::random_docs(2000, seed);
  write_store(dir, "s", docs, {StoreCompressor::Lz4, 1024});
  const StoreReader reader = open_store(dir, "s", 8);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(seed + t));
      for (int i = 0; i < 2000; ++i) {
        const std::uint32_t doc = rng() % docs.size();
        const auto bytes = reader.read_document_bytes(doc);
        if (!bytes || bytes->as_string_view() != docs[doc]) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "seed " << seed;
  const auto stats = reader.cache_stats();
  EXPECT_EQ(stats.hits + stats.misses, 8000u);
}

// A stored document in the binary form: an optional number field 1, then `text` in field 0.
std::string stored_text_doc(std::string_view text, bool number_first) {
  std::vector<std::uint8_t> out;
  append_vint(number_first ? 2 : 1, out);
  auto field = [&](std::uint32_t id, std::uint8_t code) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    out.push_back(code);
  };
  if (number_first) {
    field(1, 1);  // u64
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(i + 1));
  }
  field(0, 0);  // text
  append_vint(text.size(), out);
  out.insert(out.end(), text.begin(), text.end());
  return {out.begin(), out.end()};
}

// The head of a long text reads back byte-exact wherever it is cut, from a block read in part, a
// cached block and an uncompressed store alike; a cut inside a character backs off to its start.
TEST(StoreReaderTest, TextPrefixesReadBackByteExactAtTheirEdges) {
  std::mt19937_64 rng(94);
  std::string big;
  while (big.size() < (3u << 20)) {
    big += static_cast<char>(rng() % 7 == 0 ? ' ' : 'a' + rng() % 26);
    if (big.size() == 65535) big += "\xC3\xA9";  // é over the 64 KiB edge
  }
  const std::string small = "a short text";
  const std::vector<std::string> docs = {stored_text_doc(small, true), stored_text_doc(big, true),
                                         stored_text_doc(small, false), stored_text_doc("", false),
                                         stored_text_doc("bad \xFF\xFE", false)};
  struct Case {
    std::uint32_t doc;
    std::size_t want;
    std::size_t len;  // of the text returned, a head of the document's text
  };
  const std::size_t n = big.size();
  const Case cases[] = {
      {1, 1, 1},         {1, 65535, 65535},     {1, 65536, 65535},
      {1, 65537, 65537}, {1, 1 << 20, 1 << 20}, {1, n - 1, n - 1},
      {1, n, n},         {1, n + 1000, n},      {0, 65536, small.size()},
      {2, 1, 1},         {3, 65536, 0},
  };
  for (const auto compressor : {StoreCompressor::Lz4, StoreCompressor::None}) {
    for (const std::size_t cache : {0, 4}) {
      RamDirectory dir;
      write_store(dir, "s", docs, {compressor, 16384});
      const StoreReader reader = open_store(dir, "s", cache);
      ASSERT_EQ(checkpoints_of(reader).front().doc_end, 2u) << "the long text shares its block";
      if (cache > 0) {
        ASSERT_TRUE(reader.get(1));  // its block is now cached whole
      }
      for (const Case& c : cases) {
        SCOPED_TRACE(
            fmt::format("{} cache {} doc {} want {}", static_cast<int>(compressor), cache, c.doc, c.want));
        const std::string& text = c.doc == 1 ? big : c.doc == 3 ? std::string() : small;
        const auto head = reader.read_text_prefix(c.doc, 0, c.want);
        ASSERT_TRUE(head) << head.error().display();
        EXPECT_EQ(head->full_len, text.size());
        ASSERT_EQ(head->bytes.len(), c.len);
        EXPECT_TRUE(head->bytes.as_string_view() == std::string_view(text).substr(0, c.len));
      }
      const auto absent = reader.read_text_prefix(1, 7, 100);
      ASSERT_TRUE(absent);
      EXPECT_EQ(absent->full_len, 0u);
      const auto bad = reader.read_text_prefix(4, 0, 100);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().kind(), TextrixError::Kind::DeserializeError);
      EXPECT_FALSE(reader.read_text_prefix(5, 0, 100));
    }
  }
  // A head of a long text is decoded from the block's start alone: the block is not kept whole,
  // only the pieces the head lies in, and a shorter head of it decodes nothing more.
  RamDirectory dir;
  write_store(dir, "s", docs);
  const auto cache = std::make_shared<BlockCache>(4);
  const StoreReader reader = StoreReader::open(dir.open_slice("s").value(), cache).value();
  const auto head = reader.read_text_prefix(1, 0, 65536);
  ASSERT_TRUE(head);
  EXPECT_GT(cache->len(), 0u) << "the head's pieces are kept";
  EXPECT_LE(cache->bytes(), 2 * kDefaultPieceBytes);
  EXPECT_FALSE(cache->contains({0, checkpoints_of(reader).front().byte_start}));
  const std::uint64_t misses = reader.cache_stats().misses;
  const auto shorter = reader.read_text_prefix(1, 0, 8192);
  ASSERT_TRUE(shorter);
  EXPECT_TRUE(shorter->bytes.as_string_view() == std::string_view(big).substr(0, 8192));
  EXPECT_EQ(reader.cache_stats().misses, misses);
}

// A long text stored with its map is read near a token position from the pieces of its block
// alone, byte-exact wherever the window falls (a character across a piece's edge, the text's
// ends); the map is no value of the document, survives a copy of the document's bytes, and a
// store written without pieces (as before format 3) or a text without a map offers no window.
TEST(StoreReaderTest, TextWindowsNearAPositionReadBackByteExact) {
  std::mt19937_64 rng(61);
  std::string big = "first words ";
  while (big.size() < (5u << 20)) {
    big += static_cast<char>(rng() % 7 == 0 ? ' ' : 'a' + rng() % 26);
    if (big.size() % 65536 == 65535) big += "\xC3\xA9";  // é over the pieces' edges
  }
  // A mark every 16 KiB: position = offset / 8 (any increasing numbering does).
  TextMap map;
  for (std::uint32_t at = 0; at < big.size(); at += 16384) map.marks.push_back({at / 8, at});
  SchemaBuilder builder;
  TextOptions text_options;
  text_options.stored = true;
  const Field body = builder.add_field(FieldEntry::new_unchecked("body", FieldType::text(text_options)));
  NumericOptions number_options;
  number_options.stored = true;
  const Field number = builder.add_field(FieldEntry::new_unchecked("n", FieldType::u64(number_options)));
  const Schema schema = std::move(builder).build();
  const auto document = [&](std::string_view text) {
    DefaultDocument doc;
    EXPECT_TRUE(doc.add_field_value(number, OwnedValue(std::uint64_t{7})));
    EXPECT_TRUE(doc.add_field_value(body, OwnedValue(std::string(text))));
    return doc;
  };
  map.field = body.id;
  const auto write = [&](RamDirectory& dir, std::size_t piece_bytes) {
    auto writer =
        StoreWriter::create(dir.create_writer("s").value(), StoreCompressor::Lz4, 16384, false, piece_bytes);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append_document(document("a short text"), schema));
    ASSERT_TRUE(writer->append_document(document(big), schema, &map));
    ASSERT_TRUE(writer->append_document(document(big.substr(0, 400000)), schema));  // long, no map
    ASSERT_TRUE(std::move(*writer).close());
  };
  RamDirectory dir;
  write(dir, kDefaultPieceBytes);
  const StoreReader reader = open_store(dir, "s");
  // With a cache the windows' pieces are kept whole: the same windows read again come from them
  // (one piece or joined from two) byte-exact, decoding nothing, and the cache stays in its bytes.
  const auto cache = std::make_shared<BlockCache>(SIZE_MAX, 1u << 20);
  const StoreReader cached = StoreReader::open(dir.open_slice("s").value(), cache).value();
  const std::uint32_t last = map.marks.back().position;
  struct Case {
    std::uint32_t position;
    std::size_t before, after;
  };
  const Case cases[] = {{0, 100, 100},        {1, 0, 0},
                        {2048, 5000, 5000},   {2048 + 1, 3000, 70000},
                        {8191, 65536, 65536}, {last - 1, 100, 100},
                        {last, 100, 100},     {last + 999, 0, 0},
                        {262143, 1, 1}};
  std::uint64_t misses_after_first_pass = 0;
  for (const auto& [read_by, pass] : {std::pair{&reader, 0}, {&cached, 1}, {&cached, 2}})
    for (const Case& c : cases) {
      SCOPED_TRACE(
          fmt::format("pass {} position {} before {} after {}", pass, c.position, c.before, c.after));
      if (pass == 2 && &c == &cases[0]) misses_after_first_pass = cached.cache_stats().misses;
      const auto window = read_by->read_text_near(1, body.id, c.position, c.before, c.after);
      ASSERT_TRUE(window) << window.error().display();
      ASSERT_TRUE(*window);
      EXPECT_EQ((*window)->full_len, big.size());
      // Around the mark at or before the position, to the mark after the next, widened.
      std::size_t i = 0;
      while (i + 1 < map.marks.size() && map.marks[i + 1].position <= c.position) ++i;
      const std::size_t lo = map.marks[i].offset;
      const std::size_t hi = i + 2 < map.marks.size() ? map.marks[i + 2].offset : big.size();
      const std::uint64_t start = (*window)->start;
      const std::string_view got = (*window)->bytes.as_string_view();
      const std::size_t from = lo - std::min(lo, c.before), to = std::min(big.size(), hi + c.after);
      EXPECT_GE(start, from);
      EXPECT_LE(start, from + 3) << "moved to a character's start";
      EXPECT_LE(start + got.size(), to);
      EXPECT_GE(start + got.size() + 3, to) << "moved to a character's start";
      EXPECT_TRUE(got == std::string_view(big).substr(start, got.size()));
    }
  EXPECT_GT(misses_after_first_pass, 0u);
  EXPECT_EQ(cached.cache_stats().misses, misses_after_first_pass) << "a kept piece decoded again";
  EXPECT_GT(cache->len(), 0u);
  EXPECT_LE(cache->bytes(), 1u << 20);
  // The document reads whole as written: the map is no value of it.
  const auto whole = reader.get(1);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->len(), 2u);
  EXPECT_EQ(whole->get_first(body)->as_str(), big);
  const auto head = reader.read_text_prefix(1, body.id, 100);
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->bytes.as_string_view() == std::string_view(big).substr(0, 100));
  // No window for a short text, a long one without a map, a field absent.
  for (const auto& [doc, field] : {std::pair{0u, body.id}, {2u, body.id}, {1u, 9u}}) {
    const auto none = reader.read_text_near(doc, field, 10, 100, 100);
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(*none) << doc;
  }
  // A copy of the documents' bytes (as a merge makes) keeps the map.
  {
    RamDirectory copy;
    auto writer = StoreWriter::create(copy.create_writer("s").value(), StoreCompressor::Lz4, 16384, false);
    ASSERT_TRUE(writer);
    auto docs = reader.raw_documents();
    while (auto item = docs.next()) {
      ASSERT_TRUE(*item);
      ASSERT_TRUE(writer->append_document_bytes((*item)->as_slice()));
    }
    ASSERT_TRUE(std::move(*writer).close());
    const auto window = open_store(copy, "s").read_text_near(1, body.id, 40000, 10, 10);
    ASSERT_TRUE(window && *window);
    EXPECT_TRUE((*window)->bytes.as_string_view() ==
                std::string_view(big).substr((*window)->start, (*window)->bytes.len()));
  }
  // Written as one unit per block, the text reads as before and offers no window.
  RamDirectory old;
  write(old, 0);
  const StoreReader unpieced = open_store(old, "s");
  const auto none = unpieced.read_text_near(1, body.id, 40000, 10, 10);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(unpieced.get(1)->get_first(body)->as_str(), big);
  const auto unpieced_head = unpieced.read_text_prefix(1, body.id, 1 << 20);
  ASSERT_TRUE(unpieced_head);
  EXPECT_GE(unpieced_head->bytes.len() + 3, std::size_t{1} << 20);
  EXPECT_TRUE(unpieced_head->bytes.as_string_view() ==
              std::string_view(big).substr(0, unpieced_head->bytes.len()));
}

// A long text first in its block, with a map longer than the first look at the block's head
// takes (a mark every few bytes): its head and its windows read back byte-exact all the same, and
// so does the text of the document after it.
TEST(StoreReaderTest, AFirstTextWithALongMapReadsBackByteExact) {
  std::mt19937_64 rng(7);
  std::string big;
  while (big.size() < (2u << 20)) big += static_cast<char>(rng() % 5 == 0 ? ' ' : 'a' + rng() % 26);
  TextMap map;
  for (std::uint32_t at = 0; at < big.size(); at += 64) map.marks.push_back({at / 4, at});
  SchemaBuilder builder;
  TextOptions text_options;
  text_options.stored = true;
  const Field body = builder.add_field(FieldEntry::new_unchecked("body", FieldType::text(text_options)));
  const Schema schema = std::move(builder).build();
  map.field = body.id;
  const auto document = [&](std::string_view text) {
    DefaultDocument doc;
    EXPECT_TRUE(doc.add_field_value(body, OwnedValue(std::string(text))));
    return doc;
  };
  RamDirectory dir;
  auto writer = StoreWriter::create(dir.create_writer("s").value(), StoreCompressor::Lz4, 16384, false);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append_document(document(big), schema, &map));
  ASSERT_TRUE(writer->append_document(document("the next text"), schema));
  ASSERT_TRUE(std::move(*writer).close());
  for (const std::size_t cache : {0, 4}) {
    SCOPED_TRACE(cache);
    const StoreReader reader = open_store(dir, "s", cache);
    ASSERT_EQ(checkpoints_of(reader).front().doc_end, 1u) << "the long text is first in its block";
    for (const std::size_t want : {std::size_t{1}, std::size_t{8192}, std::size_t{100000}}) {
      const auto head = reader.read_text_prefix(0, body.id, want);
      ASSERT_TRUE(head) << head.error().display();
      EXPECT_EQ(head->full_len, big.size());
      EXPECT_TRUE(head->bytes.as_string_view() == std::string_view(big).substr(0, want)) << want;
    }
    for (const std::uint32_t position : {0u, 12345u, (static_cast<std::uint32_t>(big.size()) - 1) / 4}) {
      const auto window = reader.read_text_near(0, body.id, position, 100, 100);
      ASSERT_TRUE(window) << window.error().display();
      ASSERT_TRUE(*window) << position;
      EXPECT_TRUE((*window)->bytes.as_string_view() ==
                  std::string_view(big).substr((*window)->start, (*window)->bytes.len()));
      EXPECT_LE((*window)->start, std::uint64_t{position} * 4) << position;
      EXPECT_GE((*window)->start + (*window)->bytes.len(),
                std::min<std::uint64_t>(big.size(), position * 4 + 64));
    }
    const auto next = reader.read_text_prefix(1, body.id, 8192);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->bytes.as_string_view(), "the next text");
  }
}

TEST(StoreCompressorTest, NamesAndIds) {
  EXPECT_EQ(parse_store_compressor("none"), StoreCompressor::None);
  EXPECT_EQ(parse_store_compressor("lz4"), StoreCompressor::Lz4);
  EXPECT_EQ(parse_store_compressor("zstd").error().text(),
            "unsupported variant `zstd`, please enable textrix's `zstd-compression` feature");
  EXPECT_EQ(parse_store_compressor("zstd(level=3)").error().text(),
            "unsupported variant `zstd`, please enable textrix's `zstd-compression` feature");
  EXPECT_EQ(parse_store_compressor("brotli").error().text(),
            "unknown variant `brotli`, expected `none` or `lz4`");
  EXPECT_EQ(store_compressor_name(StoreCompressor::Lz4), "lz4");
  EXPECT_EQ(store_compressor_from_id(1), StoreCompressor::Lz4);
  EXPECT_FALSE(store_compressor_from_id(2));
}

}  // namespace
}  // namespace textrix
