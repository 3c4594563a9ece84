// Merges against a fresh index: random adds, deletes and merges (stacked, with deletes, sorted)
// must leave, for every surviving document, the same stored document, fast values, field norm and
// postings (term frequencies and positions) as an index written from scratch with those documents.
// Also the merge policy's levels and the failure paths of a merge.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/wait.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/index/merge_policy.hpp"
#include "textrix/src/index/segment_merger.hpp"
#include "textrix/src/index/tests/index_fixture.hpp"

namespace textrix {
namespace {

struct Input {
  std::string body;
  std::string tag;
};

std::string id_key(std::uint64_t id) {
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(id >> (56 - 8 * i));
  return key;
}

struct Posting {
  std::uint32_t tf = 0;
  std::vector<std::uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};

struct DocView {
  std::string body, tag, fast_tag;
  std::uint64_t fast_id = 0;
  std::uint32_t body_norm = 0;
  friend bool operator==(const DocView&, const DocView&) = default;
};

// What a search could see of an index, keyed by the stored "id" instead of document ids.
struct IndexView {
  std::map<std::uint64_t, DocView> docs;
  std::map<std::string, std::map<std::uint64_t, Posting>> body;  // term -> id -> posting
  std::map<std::string, std::set<std::uint64_t>> tags;
  std::map<std::string, std::uint64_t> body_doc_freqs;  // from the dictionaries
  std::uint64_t body_tokens = 0;                        // what the average field length comes from
  friend bool operator==(const IndexView&, const IndexView&) = default;
};

IndexView view_of(const Index& index) {
  IndexView view;
  for (const auto& reader : test::open_readers(index)) {
    auto store = reader->open_store(8);
    EXPECT_TRUE(store.has_value());
    auto ids = reader->fast_fields().u64("id");
    auto tags = reader->fast_fields().str("tag");
    EXPECT_TRUE(ids.has_value() && tags.has_value() && tags->has_value());
    auto norms = reader->fieldnorms().get_field(0);
    EXPECT_TRUE(norms.has_value() && norms->has_value());
    std::vector<std::uint64_t> id_of(reader->max_doc());
    for (std::uint32_t d : reader->doc_ids_alive()) {
      auto doc = store->get(d);
      EXPECT_TRUE(doc.has_value());
      const std::uint64_t id = doc->get_first(Field{2})->as_u64();
      id_of[d] = id;
      DocView v;
      v.body = std::string(doc->get_first(Field{0})->as_str());
      v.tag = std::string(doc->get_first(Field{1})->as_str());
      v.fast_id = ids->first(d).value_or(~0ULL);
      v.fast_tag = (*tags)->terms_for_doc(d)->at(0);
      v.body_norm = (*norms)->fieldnorm(d);
      EXPECT_TRUE(view.docs.emplace(id, v).second) << "id " << id << " twice";
    }
    for (std::uint32_t field : {0u, 1u}) {
      auto inverted = reader->inverted_index(field);
      EXPECT_TRUE(inverted.has_value());
      if (field == 0) view.body_tokens += (*inverted)->total_num_tokens();
      auto stream = (*inverted)->terms().range();
      while (*stream.next()) {
        const std::string term(stream.key());
        const TermInfo info = (*inverted)->terms().term_info_from_ord(stream.output());
        const RecordOption record = field == 0 ? RecordOption::WithFreqsAndPositions : RecordOption::Basic;
        auto postings = (*inverted)->read_postings_from_terminfo(info, record);
        EXPECT_TRUE(postings.has_value());
        if (field == 0) view.body_doc_freqs[term] += info.doc_freq;
        for (DocId d = postings->doc(); d != TERMINATED; d = postings->advance()) {
          if (reader->is_deleted(d)) continue;
          if (field == 1) {
            view.tags[term].insert(id_of[d]);
            continue;
          }
          Posting p{postings->term_freq(), {}};
          EXPECT_TRUE(postings->positions(p.positions).has_value());
          view.body[term][id_of[d]] = p;
        }
      }
    }
  }
  return view;
}

std::vector<std::uint8_t> component_bytes(const FileSlice& slice) {
  auto bytes = slice.read_bytes();
  EXPECT_TRUE(bytes.has_value());
  const auto s = bytes->as_slice();
  return {s.begin(), s.end()};
}

std::vector<SegmentId> committed_ids(const Index& index) {
  std::vector<SegmentId> out;
  const auto metas = index.searchable_segment_metas();
  EXPECT_TRUE(metas.has_value());
  for (const SegmentMeta& m : *metas) out.push_back(m.id());
  return out;
}

TEST(MergeDifferentialTest, MergedIndexEqualsAFreshIndexOfTheSurvivors) {
  const std::optional<Order> sorts[] = {std::nullopt, Order::Asc, Order::Desc};
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    const std::optional<Order> sort = sorts[seed % 3];
    // Every fourth sorted run sorts by the text field, whose merge compares terms across segments.
    const std::string sort_field = seed % 4 == 0 ? "tag" : "id";
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    IndexSettings settings;
    if (sort) settings.sort_by_field = IndexSortByField{sort_field, *sort};
    auto index = Index::create(std::make_unique<RamDirectory>(), test::test_schema(), settings);
    ASSERT_TRUE(index.has_value()) << index.error().display();
    auto writer = IndexWriter::create(*index, test::small_options(1 + seed % 2), HeldLock());
    ASSERT_TRUE(writer.has_value());
    (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
    std::map<std::uint64_t, Input> alive;
    for (int round = 0; round < 6; ++round) {
      for (std::uint32_t n = 10 + rng() % 40; n > 0; --n) {
        const std::uint64_t id = rng() % 100'000;
        if (alive.contains(id)) continue;
        Input in;
        for (std::uint32_t w = 1 + rng() % 8; w > 0; --w)
          in.body += (in.body.empty() ? "" : " ") + ("w" + std::to_string((rng() % 20) * (rng() % 20) / 20));
        in.tag = "t" + std::to_string(rng() % 4);
        alive[id] = in;
        ASSERT_TRUE((*writer)->add_document(test::make_doc(id, in.body, in.tag)));
      }
      ASSERT_TRUE((*writer)->commit());
      if (rng() % 2 == 0) {
        for (int k = 0; k < 5 && !alive.empty(); ++k) {
          auto it = std::next(alive.begin(), static_cast<long>(rng() % alive.size()));
          ASSERT_TRUE((*writer)->delete_query(test::TermDocsQuery(2, id_key(it->first))));
          alive.erase(it);
        }
        ASSERT_TRUE((*writer)->commit());
      }
      std::vector<SegmentId> ids = committed_ids(*index);
      std::shuffle(ids.begin(), ids.end(), rng);
      ids.resize(std::min<std::size_t>(ids.size(), 2 + rng() % 3));
      if (ids.size() >= 2) {
        ASSERT_TRUE((*writer)->merge(ids));
        ASSERT_TRUE((*writer)->wait_merges());
      }
      ASSERT_EQ(view_of(*index).docs.size(), alive.size()) << "round " << round;
    }
    ASSERT_TRUE((*writer)->merge(committed_ids(*index)));
    ASSERT_TRUE((*writer)->wait_merges());
    ASSERT_EQ(index->searchable_segment_metas()->size(), 1u);

    auto fresh = Index::create(std::make_unique<RamDirectory>(), test::test_schema(), settings);
    ASSERT_TRUE(fresh.has_value());
    {
      auto fresh_writer = IndexWriter::create(*fresh, test::small_options(1), HeldLock());
      ASSERT_TRUE(fresh_writer.has_value());
      for (const auto& [id, in] : alive)
        ASSERT_TRUE((*fresh_writer)->add_document(test::make_doc(id, in.body, in.tag)));
      ASSERT_TRUE((*fresh_writer)->commit());
    }
    EXPECT_EQ(view_of(*index), view_of(*fresh));

    const auto merged_reader = test::open_readers(*index).at(0);
    EXPECT_EQ(merged_reader->num_deleted_docs(), 0u);
    if (sort && sort_field == "tag") {
      auto tags = merged_reader->fast_fields().str("tag");
      for (std::uint32_t d = 1; d < merged_reader->max_doc(); ++d) {
        const std::string a = (*tags)->terms_for_doc(d - 1)->at(0), b = (*tags)->terms_for_doc(d)->at(0);
        EXPECT_TRUE(*sort == Order::Asc ? a <= b : a >= b) << "doc " << d;
      }
    } else if (sort) {
      // One segment in sort order both ways: the columnar and field-norm files are the same bytes.
      const auto fresh_reader = test::open_readers(*fresh).at(0);
      EXPECT_EQ(component_bytes(merged_reader->fast_file()), component_bytes(fresh_reader->fast_file()));
      EXPECT_EQ(component_bytes(merged_reader->fieldnorm_file()),
                component_bytes(fresh_reader->fieldnorm_file()));
      auto ids = merged_reader->fast_fields().u64("id");
      for (std::uint32_t d = 1; d < merged_reader->max_doc(); ++d) {
        const std::uint64_t a = *ids->first(d - 1), b = *ids->first(d);
        EXPECT_TRUE(*sort == Order::Asc ? a < b : a > b) << "doc " << d;
      }
    }
  }
}

// Background merges proposed by the default policy give the same documents as no merge at all.
TEST(MergeDifferentialTest, BackgroundMergesKeepEveryDocument) {
  auto index = Index::create(std::make_unique<RamDirectory>(), test::test_schema(), {});
  ASSERT_TRUE(index.has_value());
  auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
  ASSERT_TRUE(writer.has_value());
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 3;
  (*writer)->set_merge_policy(policy);
  for (std::uint64_t id = 0; id < 200; ++id) {
    ASSERT_TRUE((*writer)->add_document(test::make_doc(id, "w" + std::to_string(id % 7), "t")));
    if (id % 10 == 9) {
      ASSERT_TRUE((*writer)->commit());
    }
  }
  ASSERT_TRUE((*writer)->wait_merges());
  EXPECT_LT(index->searchable_segment_metas()->size(), 20u);
  std::vector<std::uint64_t> expected(200);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(test::alive_ids(*index), expected);
}

// A plugin whose segments have no file of their own and whose merge always fails: it runs after
// the built-in plugins, so the merged segment is half-written when it fails.
class RefusingPlugin final : public SegmentPlugin {
 public:
  std::vector<std::string> extensions() const override { return {"extra"}; }
  TextrixResult<std::unique_ptr<SegmentPluginWriter>> new_writer(const PluginWriterContext&) const override {
    class Nothing final : public SegmentPluginWriter {
     public:
      TextrixResult<void> add_document(std::uint32_t, const DefaultDocument&, const Schema&) override {
        return {};
      }
      TextrixResult<void> finalize(std::optional<std::span<const std::uint32_t>>) override { return {}; }
      std::uint64_t mem_usage() const override { return 0; }
    };
    return std::unique_ptr<SegmentPluginWriter>(std::make_unique<Nothing>());
  }
  TextrixResult<void> merge(const PluginMergeContext&) const override {
    return fail(TextrixError::internal_error("merge refused"));
  }
  TextrixResult<std::map<std::string, std::uint64_t>> component_space_usage(
      const SegmentReader&) const override {
    return std::map<std::string, std::uint64_t>{};
  }
};

// A merge that fails half-way leaves the sources as they were and no file of its own.
TEST(MergeFailureTest, AFailedMergeLeavesNoPartialSegment) {
  vandrelle::base::testing::TempDir dir;
  auto index = Index::create_in_dir(dir.path(), test::test_schema());
  ASSERT_TRUE(index.has_value());
  index->register_plugin(std::make_shared<RefusingPlugin>());
  auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
  ASSERT_TRUE(writer.has_value()) << writer.error().display();
  (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
  for (std::uint64_t id = 0; id < 4; ++id) {
    ASSERT_TRUE((*writer)->add_document(test::make_doc(id, "a b", "t")));
    ASSERT_TRUE((*writer)->commit());
  }
  auto file_names = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
    return names;
  };
  const std::set<std::string> before = file_names();
  ASSERT_TRUE((*writer)->merge(committed_ids(*index)));
  ASSERT_TRUE((*writer)->wait_merges());
  ASSERT_TRUE((*writer)->commit());
  EXPECT_EQ(file_names(), before);
  EXPECT_EQ(index->searchable_segment_metas()->size(), 4u);
  EXPECT_EQ(test::alive_ids(*index), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// A plugin whose merge waits until the test lets it go on, so that a commit can come in while a
// merge is running.
class HeldPlugin final : public SegmentPlugin {
 public:
  std::vector<std::string> extensions() const override { return {"held"}; }
  TextrixResult<std::unique_ptr<SegmentPluginWriter>> new_writer(const PluginWriterContext&) const override {
    class Nothing final : public SegmentPluginWriter {
     public:
      TextrixResult<void> add_document(std::uint32_t, const DefaultDocument&, const Schema&) override {
        return {};
      }
      TextrixResult<void> finalize(std::optional<std::span<const std::uint32_t>>) override { return {}; }
      std::uint64_t mem_usage() const override { return 0; }
    };
    return std::unique_ptr<SegmentPluginWriter>(std::make_unique<Nothing>());
  }
  TextrixResult<void> merge(const PluginMergeContext&) const override {
    std::unique_lock lock(state_->mu);
    state_->merging = true;
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return state_->released; });
    return {};
  }
  TextrixResult<std::map<std::string, std::uint64_t>> component_space_usage(
      const SegmentReader&) const override {
    return std::map<std::string, std::uint64_t>{};
  }
  void wait_merging() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->merging; });
  }
  void release() const {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool merging = false, released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A commit that deletes every document of a segment a merge is reading keeps that segment until
// the merge folds back: the merge is not thrown away, and its result carries the deletes.
TEST(MergeGarbageTest, ASourceEmptiedDuringTheMergeDoesNotWasteIt) {
  auto index = Index::create(std::make_unique<RamDirectory>(), test::test_schema(), {});
  ASSERT_TRUE(index.has_value());
  auto plugin = std::make_shared<HeldPlugin>();
  index->register_plugin(plugin);
  auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
  ASSERT_TRUE(writer.has_value());
  (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
  for (std::uint64_t id : {1, 2}) {
    ASSERT_TRUE((*writer)->add_document(test::make_doc(id, "a", "t")));
    ASSERT_TRUE((*writer)->commit());
  }
  const std::vector<SegmentId> sources = committed_ids(*index);
  ASSERT_EQ(sources.size(), 2u);
  ASSERT_TRUE((*writer)->merge(sources));
  plugin->wait_merging();
  ASSERT_TRUE((*writer)->delete_query(test::TermDocsQuery(2, id_key(1))));
  ASSERT_TRUE((*writer)->commit());
  plugin->release();
  ASSERT_TRUE((*writer)->wait_merges());
  const std::vector<SegmentId> after = committed_ids(*index);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(std::find(sources.begin(), sources.end(), after[0]) == sources.end())
      << "the merge was dropped";
  EXPECT_EQ(test::alive_ids(*index), (std::vector<std::uint64_t>{2}));
}

// The files of merged-away segments go as soon as nothing holds those segments: at once when no
// searcher reads them, else when the last reader of them is dropped; no commit is needed for it.
TEST(MergeGarbageTest, MergedAwayFilesGoWhenTheirLastHolderLetsGo) {
  vandrelle::base::testing::TempDir dir;
  auto index = Index::create_in_dir(dir.path(), test::test_schema());
  ASSERT_TRUE(index.has_value());
  auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
  ASSERT_TRUE(writer.has_value()) << writer.error().display();
  (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
  std::uint64_t id = 0;
  auto add_segments = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE((*writer)->add_document(test::make_doc(id++, "a b", "t")));
      ASSERT_TRUE((*writer)->commit());
    }
  };
  auto files_of = [&](const std::vector<SegmentId>& ids) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename();
      for (const SegmentId& segment : ids) n += name.starts_with(segment.plain()) ? 1 : 0;
    }
    return n;
  };
  const auto limit = std::chrono::seconds(10);

  add_segments(3);
  const std::vector<SegmentId> first = committed_ids(*index);
  ASSERT_GT(files_of(first), 0u);
  ASSERT_TRUE((*writer)->merge(first));
  ASSERT_TRUE((*writer)->wait_merges());
  EXPECT_TRUE(vandrelle::base::testing::eventually([&] { return files_of(first) == 0; }, limit,
                                                   std::chrono::milliseconds(10)));

  add_segments(2);
  const std::vector<SegmentId> second = committed_ids(*index);
  auto readers = test::open_readers(*index);  // a searcher still reading them
  ASSERT_TRUE((*writer)->merge(second));
  ASSERT_TRUE((*writer)->wait_merges());
  ASSERT_EQ(index->searchable_segment_metas()->size(), 1u);
  EXPECT_GT(files_of(second), 0u);
  readers.clear();
  EXPECT_TRUE(vandrelle::base::testing::eventually([&] { return files_of(second) == 0; }, limit,
                                                   std::chrono::milliseconds(10)));
  EXPECT_EQ(test::alive_ids(*index), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

// A merge of committed segments is told once it is published, with no commit after it, so that a
// reader can reload onto the merged segment; commits themselves are not told.
TEST(MergeGarbageTest, APublishedMergeIsToldWithoutACommit) {
  auto index = Index::create(std::make_unique<RamDirectory>(), test::test_schema(), {});
  ASSERT_TRUE(index.has_value());
  auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
  ASSERT_TRUE(writer.has_value());
  (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
  std::mutex mu;
  std::vector<std::size_t> seen;  // the searchable segments at each call
  (*writer)->set_committed_merge_listener([&] {
    auto metas = index->searchable_segment_metas();
    std::lock_guard lock(mu);
    seen.push_back(metas ? metas->size() : 0);
  });
  for (std::uint64_t id : {1, 2, 3}) {
    ASSERT_TRUE((*writer)->add_document(test::make_doc(id, "a", "t")));
    ASSERT_TRUE((*writer)->commit());
  }
  ASSERT_TRUE((*writer)->merge(committed_ids(*index)));
  ASSERT_TRUE((*writer)->wait_merges());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::size_t>{1}));
}

TEST(MergerTest, OpeningChecksThePluginSets) {
  // Opening over no segment: no reader, nothing to check.
  auto empty = open_index_merger(test::test_schema(), {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->max_doc, 0u);
  EXPECT_TRUE(empty->readers.empty());

  // One segment from an index with a plugin, one from an index without.
  auto segment_of_index = [](bool with_plugin) {
    auto index = Index::create(std::make_unique<RamDirectory>(), test::test_schema(), {});
    EXPECT_TRUE(index.has_value());
    if (with_plugin) index->register_plugin(std::make_shared<RefusingPlugin>());
    auto writer = IndexWriter::create(*index, test::small_options(1), HeldLock());
    EXPECT_TRUE(writer.has_value());
    EXPECT_TRUE((*writer)->add_document(test::make_doc(1, "a", "t")));
    EXPECT_TRUE((*writer)->commit());
    return Segment{*index, index->searchable_segment_metas()->at(0)};
  };
  const std::vector<Segment> mixed = {segment_of_index(false), segment_of_index(true)};
  auto refused = open_index_merger(test::test_schema(), {}, mixed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().display(),
      "An invalid argument was passed: 'Attempt to merge segments whose source indices register different "
      "plugin sets'");
  const std::vector<Segment> same = {segment_of_index(true), segment_of_index(true)};
  auto opened = open_index_merger(test::test_schema(), {}, same);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->max_doc, 2u);
}

SegmentMeta meta_of(SegmentMetaRegistry& registry, std::uint32_t max_doc, std::uint32_t deleted = 0) {
  InnerSegmentMeta inner;
  inner.segment_id = SegmentId::generate();
  inner.max_doc = max_doc;
  if (deleted > 0) inner.deletes = DeleteMeta{deleted, 1};
  return registry.track(std::move(inner));
}

// Candidate groups as lists of max_doc values, largest level first.
std::vector<std::vector<std::uint32_t>> levels_proposed(const LogMergePolicy& policy,
                                                        const std::vector<SegmentMeta>& metas) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const MergeCandidate& c : policy.compute_merge_candidates(metas)) {
    std::vector<std::uint32_t> sizes;
    for (const SegmentId& id : c.segment_ids) {
      for (const SegmentMeta& m : metas)
        if (m.id() == id) sizes.push_back(m.max_doc());
    }
    out.push_back(sizes);
  }
  return out;
}

TEST(LogMergePolicyTest, LevelsAndCandidates) {
  SegmentMetaRegistry registry;
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> segments;  // max_doc, deleted
    std::uint64_t min_num_segments;
    float del_ratio;
    std::vector<std::vector<std::uint32_t>> expected;
  };
  const Case cases[] = {
      // The worked example: levels {200k, 150k}, {60k}, {9k, 5k}; none reaches 8.
      {{{5000, 0}, {9000, 0}, {200000, 0}, {150000, 0}, {60000, 0}}, 8, 1.0F, {}},
      {{{5000, 0}, {9000, 0}, {200000, 0}, {150000, 0}, {60000, 0}},
       2,
       1.0F,
       {{200000, 150000}, {9000, 5000}}},
      // Eight small segments fall in one level, whatever their sizes.
      {{{1000, 0}, {10, 0}, {1000, 0}, {9999, 0}, {1000, 0}, {1, 0}, {1000, 0}, {1000, 0}},
       8,
       1.0F,
       {{9999, 1000, 1000, 1000, 1000, 1000, 10, 1}}},
      // With one segment per level allowed, every level is proposed.
      {{{100000, 0}}, 1, 1.0F, {{100000}}},
      // A deleted share above the threshold proposes its level once.
      {{{20000, 15000}, {20000, 12000}, {300000, 0}}, 8, 0.5F, {{20000, 20000}}},
      // Exactly max_docs_before_merge alive documents still take part; one more does not.
      {{{10'000'000, 0}, {10'000'001, 0}}, 1, 1.0F, {{10'000'000}}},
      {{}, 1, 1.0F, {}},
  };
  for (const Case& c : cases) {
    std::vector<SegmentMeta> metas;
    for (const auto& [max_doc, deleted] : c.segments) metas.push_back(meta_of(registry, max_doc, deleted));
    LogMergePolicy policy;
    policy.min_num_segments = c.min_num_segments;
    policy.del_docs_ratio_before_merge = c.del_ratio;
    EXPECT_EQ(levels_proposed(policy, metas), c.expected)
        << "first segment " << (c.segments.empty() ? 0 : c.segments[0].first);
  }
  // A log exactly `level_log_size` below the level's key stays in the level (the test is strict):
  // 2^16 and 2^15.25 alive documents.
  LogMergePolicy policy;
  policy.min_num_segments = 2;
  const auto low = static_cast<std::uint32_t>(std::exp2(15.25));
  if (std::log2(static_cast<double>(low)) >= 16 - 0.75) {
    EXPECT_EQ(levels_proposed(policy, {meta_of(registry, 65536), meta_of(registry, low)}).size(), 1u);
  }
  EXPECT_EQ(policy.debug(),
            "LogMergePolicy { min_num_segments: 2, max_docs_before_merge: 10000000, min_layer_size: 10000, "
            "level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
}

}  // namespace
}  // namespace textrix
