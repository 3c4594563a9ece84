// Differential round trip: random documents over a Zipf vocabulary are posted, serialized through
// real files and reopened; every term's documents, frequencies, positions and field norms must
// equal an in-memory model, and random seeks must equal a lower_bound over the model.
#include <map>
#include <numeric>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "textrix/content_tokenizer/content_analyzer.hpp"
#include "textrix/src/postings/postings_segment.hpp"
#include "textrix/src/postings/tests/postings_fixture.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace textrix {
namespace {

// Expected content of the segment. Both map levels are ordered, so a term's documents come out in
// ascending id order, the order a postings cursor must follow, and lower_bound gives the answer to
// a seek.
struct Model {
  // term -> doc -> positions in posting order
  std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>> postings;
  std::vector<std::uint32_t> tokens_per_doc;
  std::uint64_t total_tokens = 0;
};

struct Corpus {
  std::vector<std::vector<std::string>> values;  // per document, its text values
};

// Draws a repeatable corpus from the seed. docs must be at least 256, because the largest fixed
// term indexes the shuffled id list up to entry 255.
Corpus zipf_corpus(std::uint32_t seed, std::uint32_t docs) {
  std::mt19937 rng(seed);
  std::vector<double> cumulative;
  double sum = 0;
  // Rank r has weight 1/(r + 1) and the vector holds the running sums 1, 1.5, 1.83 and so on. A
  // uniform draw of 1.2 lands behind the first sum, so upper_bound below gives rank 1 and the word
  // is w1.
  for (int r = 0; r < 3000; ++r) cumulative.push_back(sum += 1.0 / (r + 1));
  std::uniform_real_distribution<double> u(0, sum);
  // Terms with exactly these document counts, placed at random documents.
  std::map<DocId, std::vector<std::string>> fixed;
  // The counts sit around the 128-document block: a tail alone, one exact block, a block plus one
  // document, and two blocks. A prefix of a shuffled permutation has no repeats, so the document
  // count is exact.
  for (std::uint32_t count : {1u, 127u, 128u, 129u, 256u}) {
    std::vector<DocId> all(docs);
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), rng);
    for (std::uint32_t i = 0; i < count; ++i) fixed[all[i]].push_back("fixed" + std::to_string(count));
  }
  Corpus c;
  for (DocId d = 0; d < docs; ++d) {
    std::vector<std::string> values(1 + rng() % 2);
    for (std::string& v : values) {
      const int len = static_cast<int>(rng() % 40);
      for (int i = 0; i < len; ++i) {
        const auto rank = std::upper_bound(cumulative.begin(), cumulative.end(), u(rng)) - cumulative.begin();
        v += "w" + std::to_string(rank) + " ";
      }
    }
    for (const std::string& f : fixed[d]) values.back() += f + " ";
    c.values.push_back(std::move(values));
  }
  return c;
}

// The whitespace analyzer puts token k of a value at position k; values of one document follow
// each other with one position of gap.
Model model_of(const Corpus& c, const std::vector<std::uint32_t>& old_to_new) {
  Model m;
  m.tokens_per_doc.assign(c.values.size(), 0);
  for (DocId d = 0; d < c.values.size(); ++d) {
    // The model is keyed by the ids after remapping, since those are the ids the reader returns;
    // an empty map means ids stay as they are.
    const DocId doc = old_to_new.empty() ? d : old_to_new[d];
    std::uint32_t start = 0;
    for (const std::string& v : c.values[d]) {
      std::uint32_t pos = 0;
      std::istringstream words(v);
      for (std::string w; words >> w; ++pos) m.postings[w][doc].push_back(start + pos);
      m.tokens_per_doc[doc] += pos;
      m.total_tokens += pos;
      // After the loop pos is the token count. A value of three tokens fills 0 to 2 and the next
      // starts at 4; an empty value still moves the start by one.
      start += pos + 1;
    }
  }
  return m;
}

struct Config {
  RecordOption record;
  PackerImpl packer;
  bool remapped;
};

class RoundTripTest : public ::testing::TestWithParam<Config> {};

TEST_P(RoundTripTest, ZipfCorpus) {
  const Config cfg = GetParam();
  // Fixed so a failure can be repeated; seed + 1 drives the remapping and seed + 2 the seeks,
  // which keeps them apart from the corpus draws.
  const std::uint32_t seed = 20261218;
  SCOPED_TRACE(::testing::Message() << "seed=" << seed);
  const std::uint32_t num_docs = 2000;
  const Corpus corpus = zipf_corpus(seed, num_docs);
  std::vector<std::uint32_t> new_to_old, old_to_new;
  if (cfg.remapped) {
    new_to_old.resize(num_docs);
    std::iota(new_to_old.begin(), new_to_old.end(), 0);
    std::shuffle(new_to_old.begin(), new_to_old.end(), std::mt19937(seed + 1));
    old_to_new.resize(num_docs);
    // Builds the inverse permutation: new_to_old {2, 0, 1} gives old_to_new {1, 2, 0}.
    for (DocId n = 0; n < num_docs; ++n) old_to_new[new_to_old[n]] = n;
  }
  const Model model = model_of(corpus, old_to_new);

  const Schema schema = test::one_text_field(cfg.record);
  auto analyzer = default_tokenizer_manager().get("whitespace");
  PostingsSegmentWriter writer(schema, 64);
  // Documents are posted under their old ids in ascending order, with all values before
  // end_document; the remapping is handed over only in finish.
  for (DocId d = 0; d < num_docs; ++d) {
    for (const std::string& v : corpus.values[d]) writer.add_text(d, 0, *analyzer, v);
    writer.end_document(d);
  }
  test::PostingsDir dir;
  const auto paths = dir.next_paths();
  PostingsWriteOptions options;
  options.packer = BitPacker4x(cfg.packer);
  if (cfg.remapped) options.remap = DocIdRemap{new_to_old, old_to_new};
  ASSERT_TRUE(writer.finish(dir.dir(), paths, num_docs, options).has_value());

  auto reader = PostingsSegmentReader::open(dir.dir(), paths, schema);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->source(0)->total_tokens, model.total_tokens);
  EXPECT_EQ(reader->dictionary(0)->num_terms(), model.postings.size());
  auto norms = reader->fieldnorms(0);
  ASSERT_TRUE(norms.has_value() && norms->has_value());
  for (DocId d = 0; d < num_docs; ++d) {
    // Norms are stored as an id derived from the token count, so the model's count goes through
    // the same conversion before comparing.
    ASSERT_EQ((*norms)->fieldnorm_id(d), count_to_fieldnorm_id(model.tokens_per_doc[d])) << d;
  }

  std::mt19937 rng(seed + 2);
  for (const auto& [term, docs] : model.postings) {
    SCOPED_TRACE(term);
    // Positions are requested even for fields recorded with less; the checks below ask only for
    // what cfg.record stored.
    auto opened = reader->postings(0, term, RecordOption::WithFreqsAndPositions, BitPacker4x(cfg.packer));
    ASSERT_TRUE(opened.has_value() && opened->has_value());
    SegmentPostings& p = **opened;
    ASSERT_EQ(p.size_hint(), docs.size());
    std::vector<std::uint32_t> positions;
    for (const auto& [doc, want] : docs) {
      ASSERT_EQ(p.doc(), doc);
      if (cfg.record != RecordOption::Basic) {
        ASSERT_EQ(p.term_freq(), want.size());
      }
      if (cfg.record == RecordOption::WithFreqsAndPositions) {
        ASSERT_TRUE(p.positions(positions).has_value());
        ASSERT_EQ(positions, want);
      }
      p.advance();
    }
    ASSERT_EQ(p.doc(), TERMINATED);
    // Moving the cursor returns no error, so error() is checked separately after the end.
    ASSERT_FALSE(p.error().has_value());

    // Random seeks against lower_bound; positions stay right after blocks are skipped.
    auto again = reader->postings(0, term, RecordOption::WithFreqsAndPositions, BitPacker4x(cfg.packer));
    SegmentPostings& s = **again;
    DocId target = 0;
    while (true) {
      // The mean step is close to the mean gap between the term's documents. With 256 documents
      // the modulus is 4000 / 256 + 2 = 17, so steps run from 0 to 16. The target may fall at or
      // below the current document, where the cursor must stay put, or past the last one, which
      // ends the loop.
      target += rng() % (2 * num_docs / static_cast<std::uint32_t>(docs.size()) + 2);
      const auto it = docs.lower_bound(target);
      const DocId got = s.seek(target);
      ASSERT_EQ(got, it == docs.end() ? TERMINATED : it->first) << "target " << target;
      if (got == TERMINATED) break;
      if (cfg.record == RecordOption::WithFreqsAndPositions) {
        ASSERT_TRUE(s.positions(positions).has_value());
        ASSERT_EQ(positions, it->second);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Configs, RoundTripTest,
    ::testing::Values(Config{RecordOption::Basic, PackerImpl::Vector, false},
                      Config{RecordOption::WithFreqs, PackerImpl::Vector, false},
                      Config{RecordOption::WithFreqsAndPositions, PackerImpl::Vector, false},
                      Config{RecordOption::WithFreqsAndPositions, PackerImpl::Scalar, false},
                      Config{RecordOption::WithFreqsAndPositions, PackerImpl::Vector, true}),
    [](const auto& param_info) {
      // Test names must be unique, and the three configurations with positions differ only in
      // these suffixes.
      const Config& c = param_info.param;
      return std::string(record_option_name(c.record)) +
             (c.packer == PackerImpl::Scalar ? "_scalar" : "_vector") + (c.remapped ? "_remapped" : "");
    });

// The content analyzer lists the dictionary words inside a longer word, at their own characters'
// positions, before the word at its first one, so one term's positions do not always grow in token order;
// the recorder's per-term deltas must still give back exactly the positions posted.
TEST(ContentAnalyzerPositionsTest, PositionsReadBackAsPosted) {
  auto created = content_tokenizer::ContentAnalyzer::create();
  ASSERT_TRUE(created.has_value());
  Analyzer& analyzer = **created;
  const std::vector<std::string> texts = {
      "中华人民共和国的人民代表大会，人民代表大会是中华人民共和国的权力机关。",
      "Search engines index documents; 搜索引擎索引文档，文档里有搜索的结果和引擎的结果。",
      "北京大学生前来应聘，北京大学的学生和北京的大学生。"};
  std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>> posted;
  const Schema schema = test::one_text_field(RecordOption::WithFreqsAndPositions, true, "vdzh2_lowercase");
  PostingsSegmentWriter writer(schema);
  for (DocId d = 0; d < texts.size(); ++d) {
    // The analyzer runs twice over the same text, here to record the expected positions and then
    // inside add_text. With one value per document no start offset has to be added.
    auto stream = analyzer.token_stream(texts[d]);
    while (stream->advance())
      posted[stream->token().text][d].push_back(static_cast<std::uint32_t>(stream->token().position));
    writer.add_text(d, 0, analyzer, texts[d]);
    writer.end_document(d);
  }
  test::PostingsDir dir;
  const auto paths = dir.next_paths();
  ASSERT_TRUE(writer.finish(dir.dir(), paths, static_cast<std::uint32_t>(texts.size())).has_value());
  auto reader = PostingsSegmentReader::open(dir.dir(), paths, schema);
  ASSERT_TRUE(reader.has_value());
  ASSERT_GT(posted.size(), 10u);
  for (const auto& [term, docs] : posted) {
    auto opened = reader->postings(0, term, RecordOption::WithFreqsAndPositions);
    ASSERT_TRUE(opened.has_value() && opened->has_value()) << term;
    std::vector<std::uint32_t> positions;
    for (const auto& [doc, want] : docs) {
      ASSERT_EQ((*opened)->doc(), doc) << term;
      ASSERT_TRUE((*opened)->positions(positions).has_value());
      // The expected list is left in posting order, so a position lower than the one before it
      // must come back in its place.
      EXPECT_EQ(positions, want) << term;
      (*opened)->advance();
    }
  }
}

}  // namespace
}  // namespace textrix
