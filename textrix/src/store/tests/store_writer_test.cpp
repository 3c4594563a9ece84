/*
 * Tests the store writer by writing small stores, reading them back and comparing documents,
 * checkpoints or raw bytes. The parameterized tests run with None and Lz4, on the caller's thread
 * and on a dedicated one, so their expectations have to hold whichever thread does the work. The
 * fault tests put a failing directory or a throwing sink under the writer and check which call,
 * append or close, hands the error back. A writer is driven in one order: create, then append or
 * stack, then close on the moved writer.
 */
#include "textrix/src/store/store_writer.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "textrix/src/directory/managed_directory.hpp"
#include "textrix/src/directory/testing/fault_injecting_directory.hpp"
#include "textrix/src/store/doc_store_footer.hpp"
#include "textrix/src/store/index/checkpoint_block.hpp"
#include "textrix/src/store/messages.hpp"
#include "textrix/src/store/tests/store_test_util.hpp"

namespace textrix {
namespace {

using test::bytes_of;
using test::checkpoints_of;
using test::open_store;
using test::read_all;
using test::write_store;
using test::WriteOptions;

// Drops the byte offsets, which depend on the compressor, so one table of expected ranges serves
// all parameters.
std::vector<std::pair<std::uint32_t, std::uint32_t>> doc_ranges(const StoreReader& reader) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& cp : checkpoints_of(reader)) out.emplace_back(cp.doc_start, cp.doc_end);
  return out;
}

// Every behaviour of the writer holds for each compressor, on the caller's thread and on the
// compressor thread.
class StoreWriterTest : public ::testing::TestWithParam<std::tuple<StoreCompressor, bool>> {
 protected:
  // The tuple order is that of the Combine call at the instantiation: compressor first, then the
  // thread flag. piece_bytes keeps its default.
  WriteOptions options(std::size_t block_bytes) const {
    return {std::get<0>(GetParam()), block_bytes, std::get<1>(GetParam())};
  }
  // GoogleTest builds a new fixture for each test and parameter, so reusing names such as "s" does
  // not collide.
  RamDirectory dir_;
};

// Pins the exact bytes of the file, so a change to the format of an empty store fails here even if
// the reader would still accept it.
TEST_P(StoreWriterTest, EmptyStoreIsOneByteOfIndexAndTheFooter) {
  write_store(dir_, "s", {}, options(100));
  const auto bytes = dir_.read_atomic("s").value();
  // The second value is the length of the blocks area, 0 without documents; the damaged store
  // below passes 3 for its three block bytes.
  DocStoreFooter footer{3, 0, std::get<0>(GetParam())};
  std::vector<std::uint8_t> expected{0x80};
  const auto f = footer.encode();
  expected.insert(expected.end(), f.begin(), f.end());
  EXPECT_EQ(bytes, expected);

  const StoreReader reader = open_store(dir_, "s");
  EXPECT_TRUE(read_all(reader).empty());
  const auto missing = reader.read_document_bytes(0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "An invalid argument was passed: 'Failed to lookup Doc #0.'");
}

// A block is charged its document bytes plus 8 per document, and it is flushed after the append
// that takes this sum above block_bytes. The document that crosses the limit therefore belongs to
// the block it ends.
TEST_P(StoreWriterTest, BlockFlushRule) {
  struct Case {
    std::size_t block_bytes;
    std::vector<std::size_t> doc_lens;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
  };
  const Case cases[] = {
      // 40-byte documents: 80 + 16 = 96 is not above 100, 120 + 24 = 144 is.
      {100, {40, 40, 40, 40, 40, 40, 40}, {{0, 3}, {3, 6}, {6, 7}}},
      // Exactly at the limit does not flush: 92 + 8 = 100.
      {100, {92, 1}, {{0, 2}}},
      // An oversized document in an empty block forms a block of its own...
      {100, {500, 10}, {{0, 1}, {1, 2}}},
      // ...and after other documents it ends their block.
      {100, {10, 10, 500, 10, 500}, {{0, 3}, {3, 5}}},
      // A close right after a flush sends no empty block.
      {100, {60, 60}, {{0, 2}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    std::vector<std::string> docs;
    // Each document repeats its own letter, so documents of equal length can still be told apart
    // and a swapped order is noticed.
    for (std::size_t i = 0; i < c.doc_lens.size(); ++i)
      docs.push_back(std::string(c.doc_lens[i], 'a' + char(i)));
    const std::string name = "s" + std::to_string(n++);
    write_store(dir_, name, docs, options(c.block_bytes));
    const StoreReader reader = open_store(dir_, name);
    EXPECT_EQ(doc_ranges(reader), c.blocks);
    EXPECT_EQ(read_all(reader), docs);
  }
}

// Documents average about 105 bytes, 113 with their offset, so a 1,024-byte block takes around ten
// and the store has some 300 blocks. The layer count is checked exactly, so changing the document
// count or block size may require a new expectation.
TEST_P(StoreWriterTest, ManyBlocksRoundTrip) {
  const std::uint64_t seed = 20261217;
  SCOPED_TRACE(seed);
  const auto docs = test::random_docs(3000, seed);
  write_store(dir_, "s", docs, options(1024));
  const StoreReader reader = open_store(dir_, "s", 4);
  EXPECT_GT(checkpoints_of(reader).size(), 64u);  // three layers
  EXPECT_EQ(reader.skip_index().num_layers(), 3u);
  // The step of 7 spreads the lookups over the whole store, while the cache of 4 blocks is far
  // smaller than the number of blocks visited.
  for (std::uint32_t i = 0; i < docs.size(); i += 7) {
    const auto bytes = reader.read_document_bytes(i);
    ASSERT_TRUE(bytes) << i;
    EXPECT_EQ(bytes->as_string_view(), docs[i]);
  }
  EXPECT_EQ(read_all(reader), docs);
}

// Stacked blocks must keep their boundaries and sizes; their checkpoints move only by the
// documents and bytes that precede them in the merged store. The 30-byte documents of the first
// store form 4 blocks (3 x 38 = 114) and the 45-byte ones of the second form 10 (2 x 53 = 106),
// which gives 15 with the lead block.
TEST_P(StoreWriterTest, StackingShiftsDocumentsAndBytes) {
  const auto first = test::fixed_docs(10, 30);
  const auto second = test::fixed_docs(20, 45);
  write_store(dir_, "a", first, options(100));
  write_store(dir_, "b", second, options(100));
  const StoreReader a = open_store(dir_, "a");
  const StoreReader b = open_store(dir_, "b");

  auto writer = StoreWriter::create(dir_.create_writer("m").value(), std::get<0>(GetParam()), 100,
                                    std::get<1>(GetParam()));
  ASSERT_TRUE(writer);
  // Five documents cost 5 x (12 + 8) = 100, exactly the limit, so no append flushes them. One more
  // document or byte would close the block before the stack does.
  const auto lead = test::fixed_docs(5, 12);  // one open block of 5 documents, ended by the stack
  for (const auto& d : lead) ASSERT_TRUE(writer->append_document_bytes(bytes_of(d)));
  ASSERT_TRUE(writer->stack(a));
  ASSERT_TRUE(writer->stack(b));
  EXPECT_EQ(writer->num_docs(), 35u);
  ASSERT_TRUE(std::move(*writer).close());

  const StoreReader merged = open_store(dir_, "m");
  const auto cps = checkpoints_of(merged);
  const auto a_cps = checkpoints_of(a);
  const auto b_cps = checkpoints_of(b);
  ASSERT_EQ(cps.size(), 1 + a_cps.size() + b_cps.size());
  EXPECT_EQ(cps[0].doc_end, 5u);
  // The lead block's compressed size is not known in advance, so the shift is read from the merged
  // store's first checkpoint.
  const std::uint64_t a_shift = cps[0].byte_end;
  const std::uint64_t b_shift = a_shift + a.space_usage().data_bytes;
  for (std::size_t i = 0; i < a_cps.size(); ++i) {
    EXPECT_EQ(cps[1 + i], (BlockCheckpoint{a_cps[i].doc_start + 5, a_cps[i].doc_end + 5,
                                           a_cps[i].byte_start + a_shift, a_cps[i].byte_end + a_shift}));
  }
  // The document shift is 15: 5 lead documents plus the 10 of the first stacked store.
  for (std::size_t i = 0; i < b_cps.size(); ++i) {
    EXPECT_EQ(cps[1 + a_cps.size() + i],
              (BlockCheckpoint{b_cps[i].doc_start + 15, b_cps[i].doc_end + 15, b_cps[i].byte_start + b_shift,
                               b_cps[i].byte_end + b_shift}));
  }
  std::vector<std::string> all = lead;
  all.insert(all.end(), first.begin(), first.end());
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(read_all(merged), all);
  // Document 34 is the last one, 5 + 10 + 20 - 1, so the lookup has to pass through both shifts.
  EXPECT_EQ(merged.read_document_bytes(34).value().as_string_view(), second.back());
}

// The file is built by hand, in the order blocks, skip index, footer, because the damage has to
// sit in an otherwise readable store.
TEST_P(StoreWriterTest, RefusesToStackADamagedStore) {
  // A store whose only checkpoint starts 1 byte into its blocks area: its blocks do not tile.
  std::vector<std::uint8_t> file{'x', 'y', 'z'};
  SkipIndexLayer layer;
  // The checkpoint covers document 0 and bytes 1..3, which leaves byte 0 of the three block bytes
  // in no block.
  layer.block = {{0, 1, 1, 3}};
  serialize_checkpoint_block(layer);
  file.push_back(0x81);
  // The length shares its byte with the 0x80 bit, so this encoding works only while the layer's
  // buffer is shorter than 128 bytes.
  file.push_back(static_cast<std::uint8_t>(0x80 | layer.buffer.size()));
  file.insert(file.end(), layer.buffer.begin(), layer.buffer.end());
  const auto footer = DocStoreFooter{2, 3, std::get<0>(GetParam())}.encode();
  file.insert(file.end(), footer.begin(), footer.end());
  auto reader = StoreReader::open(FileSlice(OwnedBytes(file)), 0);
  // Opening succeeds: the gap between blocks is noticed by stacking, not by the reader's open.
  ASSERT_TRUE(reader);

  auto writer = StoreWriter::create(dir_.create_writer("m").value(), std::get<0>(GetParam()), 100,
                                    std::get<1>(GetParam()));
  ASSERT_TRUE(writer);
  // Both results are kept and close is called either way, since the thread mode decides which of
  // the two carries the error.
  auto stacked = writer->stack(*reader);
  auto closed = std::move(*writer).close();
  // The same-thread writer refuses at once; the compressor thread reports it at close.
  const auto& error = stacked ? closed.error() : stacked.error();
  ASSERT_FALSE(stacked && closed);
  EXPECT_EQ(error.kind(), IoErrorKind::InvalidData);
  EXPECT_NE(error.message().find("data corruption"), std::string::npos) << error.message();
}

// The failing document sits between two good ones, so bytes or a count left behind by it would
// show up in num_docs or in the document that follows.
TEST_P(StoreWriterTest, FailedDocumentLeavesTheStoreAsItWas) {
  SchemaBuilder builder;
  TextOptions text_options;
  text_options.stored = true;
  const Field text = builder.add_field(FieldEntry::new_text("t", text_options));
  const Schema schema = std::move(builder).build();

  auto writer = StoreWriter::create(dir_.create_writer("s").value(), std::get<0>(GetParam()), 100,
                                    std::get<1>(GetParam()));
  ASSERT_TRUE(writer);
  DefaultDocument good;
  ASSERT_TRUE(good.add_field_value(text, OwnedValue("kept")));
  DefaultDocument bad;
  ASSERT_TRUE(bad.add_field_value(text, OwnedValue("half")));
  // The store cannot hold a custom value; the serializer fails after writing "half".
  ASSERT_TRUE(bad.add_field_value(text, OwnedValue(CustomValue{{1, 2}})));
  ASSERT_TRUE(writer->append_document(good, schema));
  EXPECT_FALSE(writer->append_document(bad, schema));
  ASSERT_TRUE(writer->append_document(good, schema));
  EXPECT_EQ(writer->num_docs(), 2u);
  ASSERT_TRUE(std::move(*writer).close());

  const StoreReader reader = open_store(dir_, "s");
  for (std::uint32_t doc : {0u, 1u}) {
    auto fetched = reader.get(doc);
    ASSERT_TRUE(fetched) << fetched.error().display();
    // A single entry shows that the "half" value written before the failure did not end up in a
    // neighbouring document.
    ASSERT_EQ(fetched->len(), 1u);
    EXPECT_EQ(OwnedValue(fetched->entry(0).second.to_owned()), OwnedValue("kept"));
  }
  // The failed append used up no document number: the good documents are 0 and 1, and 2 does not
  // exist.
  EXPECT_FALSE(reader.read_document_bytes(2));
}

// Two compressors times two thread modes run each parameterized test four times.
INSTANTIATE_TEST_SUITE_P(Modes, StoreWriterTest,
                         ::testing::Combine(::testing::Values(StoreCompressor::None, StoreCompressor::Lz4),
                                            ::testing::Bool()));

// Incompressible documents of 1,000 bytes, so each 16 KiB block reaches the directory at once.
std::vector<std::string> noisy_docs(std::size_t n) {
  // The fixed seed makes each call return the same sequence, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<std::string> docs(n);
  for (auto& d : docs) {
    d.resize(1000);
    for (auto& c : d) c = static_cast<char>(rng());
  }
  return docs;
}

// At 1,008 bytes each with the offset, 17 documents fill a block, so 400 make 23 full blocks. That
// leaves many sends after the failing write at which the thread's error can surface.
TEST(StoreWriterFaultTest, CompressorThreadErrorReachesTheCaller) {
  testing::FaultInjectingDirectory dir(std::make_unique<RamDirectory>());
  // The first write succeeds, so the thread is already running normally when the fault hits.
  dir.fail_nth_write(2, IoErrorKind::StorageFull, /*sticky=*/true);
  auto writer = StoreWriter::create(dir.create_writer("s").value(), StoreCompressor::Lz4, 16384, true);
  ASSERT_TRUE(writer);
  std::optional<IoError> first_error;
  for (const auto& doc : noisy_docs(400)) {
    auto r = writer->append_document_bytes(bytes_of(doc));
    if (!r) {
      first_error = r.error();
      // Stopping at the first failure matters: the writer hands out the directory's error once,
      // and later calls would report something else.
      break;
    }
  }
  // The thread's error surfaces at a later send; it is the directory's error, unchanged.
  ASSERT_TRUE(first_error);
  EXPECT_EQ(first_error->kind(), IoErrorKind::StorageFull);
  EXPECT_EQ(first_error->message(), "injected write fault");
  // The failed send collected the thread; closing now says so.
  auto closed = std::move(*writer).close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(closed.error().message(), store_messages::kThreadAlreadyJoined);
}

// Twenty documents cost 20 x (50 + 8) = 1,160 bytes, far below the block size, so no append has
// anything to flush and the appends must succeed in both thread modes.
TEST(StoreWriterFaultTest, ErrorAtCloseIsReturnedByClose) {
  for (const bool dedicated : {false, true}) {
    SCOPED_TRACE(dedicated);
    testing::FaultInjectingDirectory dir(std::make_unique<RamDirectory>());
    dir.fail_nth_write(1, IoErrorKind::PermissionDenied);
    auto writer = StoreWriter::create(dir.create_writer("s").value(), StoreCompressor::Lz4, 16384, dedicated);
    ASSERT_TRUE(writer);
    // A small store stays in the directory writer's buffer until the close flushes it.
    for (const auto& doc : test::fixed_docs(20, 50))
      ASSERT_TRUE(writer->append_document_bytes(bytes_of(doc)));
    auto closed = std::move(*writer).close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), IoErrorKind::PermissionDenied);
  }
}

// Without a compressor thread the flush runs inside the append, so the error belongs to a known
// document. The fault is not sticky, which lets the later appends go through.
TEST(StoreWriterFaultTest, SameThreadErrorFailsTheAppendThatFlushes) {
  testing::FaultInjectingDirectory dir(std::make_unique<RamDirectory>());
  dir.fail_nth_write(1, IoErrorKind::StorageFull);
  auto writer = StoreWriter::create(dir.create_writer("s").value(), StoreCompressor::None, 16384, false);
  ASSERT_TRUE(writer);
  const auto docs = noisy_docs(40);
  // The document count stands for "no append failed", so a fault that never fires fails the
  // comparison with 16.
  std::size_t failed_at = docs.size();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!writer->append_document_bytes(bytes_of(docs[i]))) {
      failed_at = i;
      break;
    }
  }
  // The 17th document of 1,000 bytes crosses 16,384 with its offsets: 17 x 1,008 = 17,136.
  EXPECT_EQ(failed_at, 16u);
  // The failed flush kept the block, the 17th document included: with the fault gone the store
  // completes with every document.
  for (std::size_t i = failed_at + 1; i < docs.size(); ++i)
    ASSERT_TRUE(writer->append_document_bytes(bytes_of(docs[i])));
  // The appends resumed after the failed document, since the writer still holds it; passing it
  // again would store it twice.
  ASSERT_TRUE(std::move(*writer).close());
  auto reader = StoreReader::open(dir.open_slice("s").value(), 0);
  ASSERT_TRUE(reader);
  auto all = read_all(*reader);
  // Comparing the whole list shows both that the failed block was not lost and that none of its
  // documents was written twice.
  EXPECT_EQ(all, docs);
}

// A sink that throws, as a failing allocation or a foreign writer might.
class ThrowingWriter final : public TerminableWriter {
 public:
  // Throws instead of returning an IoError, so the failure bypasses the normal error path of the
  // result type.
  std::expected<std::size_t, IoError> write(std::span<const std::uint8_t>) override {
    throw std::runtime_error("sink exploded");
  }
  // flush and terminate succeed, which leaves write as the sink's sole source of failure.
  std::expected<void, IoError> flush() override { return {}; }
  std::expected<void, IoError> terminate() override { return {}; }
};

// An exception that escapes a thread's function ends the process, so getting an IoError here shows
// that it was caught on the compressor thread and turned into a result.
TEST(StoreWriterFaultTest, ExceptionOnTheCompressorThreadIsReportedNotFatal) {
  auto writer =
      StoreWriter::create(DirectoryWriter(std::make_unique<ThrowingWriter>()), StoreCompressor::None, 16384,
                          /*dedicated_thread=*/true);
  ASSERT_TRUE(writer);
  std::optional<IoError> error;
  for (const auto& doc : noisy_docs(200)) {
    if (auto r = writer->append_document_bytes(bytes_of(doc)); !r) {
      error = r.error();
      break;
    }
  }
  // Timing decides whether a send or the close meets the error. Close is asked only if no append
  // failed, because a failed send has already collected the thread and close would report that
  // instead.
  if (!error) {
    auto closed = std::move(*writer).close();
    ASSERT_FALSE(closed);
    error = closed.error();
  }
  EXPECT_EQ(error->kind(), IoErrorKind::Other);
  EXPECT_EQ(error->message(), "Compressing thread panicked.");
}

// Covers the full path with a footer added by the directory, which the plain RamDirectory tests do
// without.
TEST(StoreWriterTest, WritesTheEngineFooterThroughAManagedDirectory) {
  auto managed = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  ASSERT_TRUE(managed);
  const auto docs = test::fixed_docs(50, 20);
  write_store(*managed, "seg.store", docs, {StoreCompressor::Lz4, 100, true});
  // The managed directory strips and checks the engine footer on open.
  const StoreReader reader = open_store(*managed, "seg.store");
  EXPECT_EQ(read_all(reader), docs);
  // Reading through the wrapped directory shows the file as stored. Its size must exceed blocks,
  // skip index and store footer together, and the excess is the engine footer.
  EXPECT_GT(
      managed->wrapped().read_atomic("seg.store").value().size(),
      reader.space_usage().data_bytes + reader.space_usage().skip_index_bytes + DocStoreFooter::kSizeInBytes);
}

}  // namespace
}  // namespace textrix
