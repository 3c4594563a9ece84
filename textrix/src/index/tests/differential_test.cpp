// Random documents indexed with 1 and 8 workers, committed once or many times, then read back
// through the segment readers: terms, document frequencies, postings with term frequencies and
// positions, fast values and stored documents must equal the input.
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "textrix/src/index/index_writer.hpp"
#include "textrix/src/index/tests/index_fixture.hpp"

namespace textrix {
namespace {

struct Input {
  std::uint64_t id;
  std::vector<std::string> words;
  std::string tag;
};

std::vector<Input> random_inputs(std::uint32_t seed, std::size_t count) {
  std::mt19937 rng(seed);
  std::vector<Input> out;
  for (std::size_t i = 0; i < count; ++i) {
    Input in{i, {}, "t" + std::to_string(rng() % 5)};
    const std::size_t len = 1 + rng() % 12;
    // A skewed vocabulary: low ids are frequent, so some terms span many blocks of postings.
    for (std::size_t w = 0; w < len; ++w)
      in.words.push_back("w" + std::to_string((rng() % 40) * (rng() % 40) / 40));
    out.push_back(std::move(in));
  }
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// word -> id -> positions, from the input.
using Expected = std::map<std::string, std::map<std::uint64_t, std::vector<std::uint32_t>>>;

Expected expected_postings(const std::vector<Input>& inputs) {
  Expected out;
  for (const Input& in : inputs) {
    for (std::uint32_t p = 0; p < in.words.size(); ++p) out[in.words[p]][in.id].push_back(p);
  }
  return out;
}

Expected read_back(const Index& index, const std::vector<Input>& inputs) {
  Expected out;
  for (const auto& reader : test::open_readers(index)) {
    // Map the segment's doc ids to input ids through the stored "id" and check the rest of the
    // document on the way.
    auto store = reader->open_store(8);
    EXPECT_TRUE(store.has_value());
    auto ids_column = reader->fast_fields().u64("id");
    EXPECT_TRUE(ids_column.has_value());
    std::vector<std::uint64_t> ids(reader->max_doc());
    for (DocId d = 0; d < reader->max_doc(); ++d) {
      auto doc = store->get(d);
      EXPECT_TRUE(doc.has_value());
      const std::uint64_t id = doc->get_first(Field{2})->as_u64();
      ids[d] = id;
      EXPECT_EQ(doc->get_first(Field{0})->as_str(), join(inputs[id].words));
      EXPECT_EQ(doc->get_first(Field{1})->as_str(), inputs[id].tag);
      EXPECT_EQ(ids_column->first(d), id);
    }
    auto inverted = reader->inverted_index(0);
    EXPECT_TRUE(inverted.has_value());
    const TermDictionary& dict = (*inverted)->terms();
    auto stream = dict.range();
    while (*stream.next()) {
      const std::string key(stream.key());
      const TermInfo info = dict.term_info_from_ord(stream.output());
      auto postings = (*inverted)->read_postings_from_terminfo(info, RecordOption::WithFreqsAndPositions);
      EXPECT_TRUE(postings.has_value());
      std::uint32_t seen = 0;
      std::vector<std::uint32_t> positions;
      for (DocId d = postings->doc(); d != TERMINATED; d = postings->advance()) {
        ++seen;
        EXPECT_TRUE(postings->positions(positions).has_value());
        EXPECT_EQ(postings->term_freq(), positions.size());
        out[key][ids[d]] = positions;
      }
      EXPECT_EQ(seen, info.doc_freq) << key;
    }
  }
  return out;
}

struct Config {
  std::uint64_t workers;
  std::size_t commit_every;  // 0: one commit at the end
};

TEST(IndexDifferentialTest, EverythingWrittenReadsBackThroughSegmentReaders) {
  for (const Config& config : {Config{1, 0}, Config{8, 0}, Config{1, 97}, Config{8, 150}}) {
    const std::uint32_t seed = 28 + static_cast<std::uint32_t>(config.workers * 1000 + config.commit_every);
    SCOPED_TRACE("seed " + std::to_string(seed) + " workers " + std::to_string(config.workers));
    const std::vector<Input> inputs = random_inputs(seed, 900);
    auto index = Index::create(std::make_unique<RamDirectory>(), test::test_schema(), {});
    ASSERT_TRUE(index.has_value());
    auto writer = IndexWriter::create(*index, test::small_options(config.workers), HeldLock());
    ASSERT_TRUE(writer.has_value());
    // Segments are counted below: background merges would fold them together.
    (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
    for (const Input& in : inputs) {
      ASSERT_TRUE((*writer)->add_document(test::make_doc(in.id, join(in.words), in.tag)));
      if (config.commit_every != 0 && (in.id + 1) % config.commit_every == 0) {
        ASSERT_TRUE((*writer)->commit());
      }
    }
    ASSERT_TRUE((*writer)->commit());
    auto metas = index->searchable_segment_metas();
    ASSERT_TRUE(metas.has_value());
    if (config.workers == 1 && config.commit_every == 0) {
      EXPECT_EQ(metas->size(), 1u);
    }
    if (config.commit_every != 0) {
      EXPECT_GE(metas->size(), 900 / config.commit_every);
    }
    std::uint32_t total = 0;
    for (const SegmentMeta& m : *metas) total += m.max_doc();
    EXPECT_EQ(total, inputs.size());
    EXPECT_EQ(read_back(*index, inputs), expected_postings(inputs));
  }
}

}  // namespace
}  // namespace textrix
