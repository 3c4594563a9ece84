// The index reader: generations, reloads (explicit and on commit), old searchers answering their
// own view, concurrent reloads never going back, warming, and stored-document fetch.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "textrix/src/search/collector.hpp"
#include "textrix/src/search/doc_set_collector.hpp"
#include "textrix/src/search/tests/search_fixture.hpp"

namespace textrix {
namespace {

// Checks what an index reader shows as commits arrive: each test builds a small index, opens a
// reader, and compares generation ids and the number of documents matching "apple" across reloads.
// A searcher is a fixed view, so tests take one before a change and another after it. New
// documents show up only after a commit and then a reload, either called by the test or triggered
// by the commit. The last test covers stored documents and term statistics.
std::uint64_t apples(const Searcher& s) { return *s.count(*test::term_query("apple")); }

void add_and_commit(const Index& index, std::uint64_t id, const std::string& body) {
  // The writer lives only for this call, so a test can add again to the same index with a new one.
  auto writer = IndexWriter::create(index, test::small_options(1), HeldLock());
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->add_document(test::make_doc(id, body, "t")));
  ASSERT_TRUE((*writer)->commit());
}

TEST(IndexReaderTest, ManualReloadSeesTheNewCommitWhileOldSearchersKeepTheirs) {
  const Index index = test::small_index({"apple", "pear"});
  const IndexReader reader = test::manual_reader(index);
  const Searcher before = reader.searcher();
  EXPECT_EQ(before.generation().generation_id, 0u);
  EXPECT_EQ(before.generation().segments.size(), 1u);
  EXPECT_FALSE(before.generation().segments.begin()->second.has_value());

  add_and_commit(index, 9, "apple apple");
  EXPECT_EQ(apples(reader.searcher()), 1u);  // manual: nothing changed yet
  ASSERT_TRUE(reader.reload());
  const Searcher after = reader.searcher();
  EXPECT_EQ(after.generation().generation_id, 1u);
  // The count is of documents, not occurrences: "apple apple" adds one to the earlier match,
  // giving 2.
  EXPECT_EQ(apples(after), 2u);
  EXPECT_EQ(apples(before), 1u);
  EXPECT_EQ(after.segment_readers().size(), 2u);
  // A reload with no new commit still takes a new generation id, here 1 to 2.
  ASSERT_TRUE(reader.reload());
  EXPECT_EQ(reader.searcher().generation().generation_id, 2u);
}

// A commit made by another writer, through a folder on disk, reaches the reader's callback.
TEST(IndexReaderTest, ReloadsOnCommitInAnotherWriter) {
  // Declared first so that it is destroyed last, after the indexes and the reader that use the
  // folder.
  vandrelle::base::testing::TempDir dir("textrix-reader-");
  auto created = Index::create_in_dir(dir.path(), test::test_schema());
  ASSERT_TRUE(created.has_value());
  add_and_commit(*created, 0, "apple");
  // A second Index on the same folder: the commit made through the first one has to reach this
  // reader by way of the disk.
  auto opened = Index::open_in_dir(dir.path());
  ASSERT_TRUE(opened.has_value());
  auto reader = IndexReader::open(*opened);
  ASSERT_TRUE(reader.has_value());
  const Searcher old = reader->searcher();
  EXPECT_EQ(apples(old), 1u);
  add_and_commit(*created, 1, "apple");
  // The meta file is polled; wait a bounded time for the callback.
  for (int i = 0; i < 100 && apples(reader->searcher()) != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(apples(reader->searcher()), 2u);
  EXPECT_EQ(apples(old), 1u);
}

// In memory the meta-file callback runs as the commit publishes; the reader picks the commit up.
TEST(IndexReaderTest, ReloadsOnCommitInMemory) {
  const Index index = test::small_index({"apple"});
  auto reader = IndexReader::open(index);
  ASSERT_TRUE(reader.has_value());
  add_and_commit(index, 1, "apple");
  // Waits at most 100 times 10 ms, about one second, and stops as soon as the count is 2; the
  // check after the loop reports a timeout.
  for (int i = 0; i < 100 && apples(reader->searcher()) != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(apples(reader->searcher()), 2u);
}

TEST(IndexReaderTest, ConcurrentReloadsNeverGoBack) {
  Index index = test::small_index({"apple"});
  const IndexReader reader = test::manual_reader(index);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::uint64_t last = 0;
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(reader.reload());
        // Other threads reload in between, so the id may jump ahead by more than one; it must not
        // fall.
        const std::uint64_t now = reader.searcher().generation().generation_id;
        EXPECT_GE(now, last);
        last = now;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 25 reloads starting from generation 0 end at 100, so no two reloads share an
  // id. Reading it after the joins makes the number final.
  EXPECT_EQ(reader.searcher().generation().generation_id, 100u);
}

class RecordingWarmer final : public Warmer {
 public:
  // Guards the fields inside both callbacks, since warming and collection may run on different
  // threads.
  std::mutex mu;
  std::vector<std::uint64_t> warmed;
  int gc_calls = 0;
  bool fail_next = false;
  TextrixResult<void> warm(const Searcher& s) override {
    std::lock_guard lock(mu);
    // Returns before recording, so a refused generation stays out of warmed. The flag holds until
    // a test clears it.
    if (fail_next) return fail(TextrixError::internal_error("warm refused"));
    warmed.push_back(s.generation().generation_id);
    return {};
  }
  void gc(const std::vector<std::shared_ptr<const SearcherGeneration>>&) override {
    std::lock_guard lock(mu);
    ++gc_calls;
  }
};

TEST(IndexReaderTest, WarmersWarmEachSearcherAndCollectGoneGenerations) {
  const Index index = test::small_index({"apple"});
  {
    // Without warmers the reader starts no collection thread and tracks no generations.
    const IndexReader plain = test::manual_reader(index);
    EXPECT_FALSE(plain.warming_state().gc_thread_started());
    EXPECT_TRUE(plain.warming_state().warmed_generations().empty());
  }
  auto warmer = std::make_shared<RecordingWarmer>();
  IndexReaderOptions options;
  options.reload_mode = ReloadMode::Manual;
  options.warmers = {warmer};
  options.warming_threads = 4;
  auto reader = IndexReader::open(index, options);
  ASSERT_TRUE(reader.has_value());
  // Opening the reader already warmed generation 0, before any reload.
  EXPECT_EQ(warmer->warmed, (std::vector<std::uint64_t>{0}));
  ASSERT_TRUE(reader->reload());
  EXPECT_EQ(warmer->warmed, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(reader->warming_state().gc_thread_started());
  // Generation 0 is gone (only the reader held it): one tick calls gc once.
  const_cast<WarmingState&>(reader->warming_state()).collect_garbage();
  EXPECT_EQ(warmer->gc_calls, 1);
  const_cast<WarmingState&>(reader->warming_state()).collect_garbage();
  // The second tick finds nothing newly gone, so the count stays at 1.
  EXPECT_EQ(warmer->gc_calls, 1);
  // A failing warmer keeps the current searcher.
  warmer->fail_next = true;
  auto failed = reader->reload();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "warm refused");
  EXPECT_EQ(reader->searcher().generation().generation_id, 1u);
}

TEST(SearcherTest, StoredDocumentsAndStatistics) {
  const Index index = test::small_index({"apple pear", "apple"});
  const Searcher s = test::manual_reader(index).searcher();
  auto doc = s.doc({0, 1});
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->get_first(Field{2})->as_u64(), 1u);
  // The index has one segment, so segment ordinal 3 is out of range and gives an error.
  EXPECT_EQ(s.doc({3, 0}).error().kind(), TextrixError::Kind::InvalidArgument);
  EXPECT_EQ(*s.total_num_docs(), 2u);
  // Field 0 is the body: two tokens in the first document and one in the second.
  EXPECT_EQ(*s.total_num_tokens(0), 3u);
  EXPECT_EQ(*s.doc_freq(test::body_term("apple")), 2u);
  // With no segments to add up, the frequency is 0.
  EXPECT_EQ(*term_doc_freq_over_segments({}, test::body_term("apple")), 0u);

  // Nothing was ever added, so there are no segments; statistics and searches must still answer
  // with zero and an empty set, not an error.
  const Index empty = *Index::create(std::make_unique<RamDirectory>(), test::test_schema(), {});
  const Searcher none = test::manual_reader(empty).searcher();
  EXPECT_TRUE(none.segment_readers().empty());
  EXPECT_EQ(*none.total_num_docs(), 0u);
  EXPECT_TRUE(search(none, *test::term_query("apple"), DocSetCollector{})->empty());
}

}  // namespace
}  // namespace textrix
