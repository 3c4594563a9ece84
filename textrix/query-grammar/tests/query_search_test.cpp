// Parsed queries run on a real index and compared with a scan of the values the test stored:
// ranges over numbers (fast and indexed, fast only, booleans), exists queries, and phrase
// prefixes with their limit of expansions.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/query-grammar/query_parser.hpp"
#include "textrix/src/index/tests/index_fixture.hpp"
#include "textrix/src/query/tests/cursor_laws.hpp"
#include "textrix/src/search/index_reader.hpp"
#include "textrix/src/search/searcher.hpp"

namespace textrix {
namespace {

// body 0 (text, positions), id 1 (u64 indexed, fast), n 2 (i64 fast only, 0-2 values),
// flag 3 (bool fast only, optional), tag 4 (text raw, indexed and fast), label 5 (text, fast only)
Schema value_schema() {
  // Fields are numbered in the order they are added, and the tests address them by number: attrs
  // becomes 6 and ip 7. A new field therefore has to go last, or the numbers used below would
  // point at other fields.
  SchemaBuilder b;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_field(FieldEntry::new_text("body", body));
  NumericOptions id;
  id.indexed = true;
  id.fast = true;
  b.add_field(FieldEntry::new_unchecked("id", FieldType::u64(id)));
  // Neither n nor flag is indexed, so queries on them can only be answered from the column.
  NumericOptions fast_only;
  fast_only.fast = true;
  b.add_field(FieldEntry::new_unchecked("n", FieldType::i64(fast_only)));
  b.add_field(FieldEntry::new_unchecked("flag", FieldType::boolean(fast_only)));
  TextOptions tag;
  tag.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
  tag.fast.tokenizer = "raw";
  b.add_field(FieldEntry::new_text("tag", tag));
  TextOptions label;
  label.fast.tokenizer = "raw";
  b.add_field(FieldEntry::new_text("label", label));
  JsonObjectOptions attrs;
  attrs.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  attrs.fast.tokenizer = "raw";
  b.add_field(FieldEntry::new_unchecked("attrs", FieldType::json_object(attrs)));
  IpAddrOptions ip;
  ip.fast = true;
  b.add_field(FieldEntry::new_unchecked("ip", FieldType::ip_addr(ip)));
  return std::move(b).build();
}

// The test's own record of one document, against which query results are judged. An empty list or
// optional means the field is left out of the indexed document; id and body are written for each
// document.
struct Doc {
  std::uint64_t id = 0;
  std::vector<std::int64_t> n;
  std::optional<bool> flag;
  std::optional<std::string> tag;
  std::string body;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::optional<std::uint8_t> ip;      // the last byte of 10.0.0.x
  std::optional<std::int64_t> attr_n;  // attrs.n
};

// Holds one index together with the documents it was built from. A test first calls index or
// random_docs, then compares ids, which runs a query, with scan, which applies a predicate to the
// kept documents. The order matters because ids dereferences index_ and reader_, which are empty
// until index has run.
class QuerySearchTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kSeed = 3011;

  // Commits every `commit_every` documents, so that the index has several segments.
  void index(const std::vector<Doc>& docs, std::size_t commit_every = 61) {
    docs_ = docs;
    index_.emplace(*Index::create(std::make_unique<RamDirectory>(), value_schema(), {}));
    auto writer = IndexWriter::create(*index_, test::small_options(1), HeldLock());
    ASSERT_TRUE(writer.has_value());
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const Doc& d = docs[i];
      DefaultDocument doc;
      (void)doc.add_field_value(Field{0}, OwnedValue(d.body));
      (void)doc.add_field_value(Field{1}, OwnedValue(d.id));
      for (auto v : d.n) (void)doc.add_field_value(Field{2}, OwnedValue(v));
      if (d.flag) (void)doc.add_field_value(Field{3}, OwnedValue(*d.flag));
      if (d.tag) (void)doc.add_field_value(Field{4}, OwnedValue(*d.tag));
      // label gets the same value as tag, so that a range over the column can be compared with the
      // same range over the dictionary.
      if (d.tag) (void)doc.add_field_value(Field{5}, OwnedValue(*d.tag));
      if (d.ip) {
        // Builds the IPv4-mapped form of 10.0.0.x: ten zero bytes, two of 0xFF, then the four IPv4
        // octets. Octets 13 and 14 keep the zero of the initializer.
        Ipv6Octets octets{};
        octets[10] = octets[11] = 0xFF;
        octets[12] = 10;
        octets[15] = *d.ip;
        (void)doc.add_field_value(Field{7}, OwnedValue(octets));
      }
      // The object is added only when it has something in it, so that attrs:* can tell documents
      // with values from those without.
      if (!d.attrs.empty() || d.attr_n) {
        OwnedValue::ObjectType object;
        for (const auto& [key, value] : d.attrs) object.emplace_back(key, OwnedValue(value));
        if (d.attr_n) object.emplace_back("n", OwnedValue(*d.attr_n));
        (void)doc.add_field_value(Field{6}, OwnedValue(std::move(object)));
      }
      ASSERT_TRUE((*writer)->add_document(std::move(doc)));
      // With 300 documents and groups of 61, this commits after documents 60, 121, 182 and 243,
      // counted from 0; the commit after the loop takes the remaining 56.
      if (i % commit_every == commit_every - 1) {
        ASSERT_TRUE((*writer)->commit());
      }
    }
    ASSERT_TRUE((*writer)->commit());
    IndexReaderOptions options;
    // The reader is opened after the last commit, so it already sees all the documents and needs
    // no reload.
    options.reload_mode = ReloadMode::Manual;
    auto reader = IndexReader::open(*index_, std::move(options));
    ASSERT_TRUE(reader.has_value());
    reader_.emplace(std::move(*reader));
  }

  void random_docs() {
    std::mt19937 rng(kSeed);
    static const std::vector<std::string> words = {"big", "apple", "apricot", "red", "ape", "pie", "plum"};
    std::vector<Doc> docs;
    for (std::uint64_t i = 0; i < 300; ++i) {
      Doc d;
      // 7 and 300 have no common factor, so the 300 steps give each id from 0 to 299 exactly once,
      // but out of insertion order: i = 43 gives 301 % 300 = 1. Unique ids let a set of ids stand
      // for a set of documents.
      d.id = i * 7 % 300;
      // Zero to two values from -50 to 50. The draw is cast to signed before 50 is taken off,
      // since an unsigned 10 - 50 would wrap to a huge number.
      for (std::size_t k = 0, count = rng() % 3; k < count; ++k)
        d.n.push_back(static_cast<std::int64_t>(rng() % 101) - 50);
      if (rng() % 2) d.flag = rng() % 2 == 0;
      if (rng() % 3) d.tag = "t" + std::to_string(rng() % 5);
      if (rng() % 4) d.ip = static_cast<std::uint8_t>(rng() % 256);
      if (rng() % 3) d.attr_n = static_cast<std::int64_t>(rng() % 101) - 50;
      // The string attribute repeats the tag and is the only entry of attrs here, so a predicate
      // may read attrs[0] as the value of attrs.s once it knows the list is not empty.
      if (d.tag && rng() % 2) d.attrs = {{"s", *d.tag}};
      for (std::size_t k = 0, count = 1 + rng() % 5; k < count; ++k)
        d.body += (k ? " " : "") + words[rng() % words.size()];
      docs.push_back(std::move(d));
    }
    index(docs);
  }

  // The stored ids (the `id` field, read from its column) of the documents the text matches.
  std::set<std::uint64_t> ids(std::string_view text, std::optional<FuzzySetting> fuzzy_attrs = std::nullopt) {
    // Field 0, the body, is the default field: query text that names no field, such as a bare
    // phrase, is searched there.
    QueryParser parser(index_->schema(), {Field{0}}, index_->tokenizers());
    if (fuzzy_attrs) parser.set_field_fuzzy(Field{6}, *fuzzy_attrs);
    auto query = parser.parse_query(text);
    // The fatal ASSERT macros need a function that returns void, so a failure is recorded with
    // EXPECT and the set is returned early. The recorded failure still shows when the caller
    // happens to expect an empty set.
    EXPECT_TRUE(query.has_value()) << text << ": " << (query ? "" : query.error().display());
    std::set<std::uint64_t> out;
    if (!query) return out;
    const Searcher s = reader_->searcher();
    auto weight = (*query)->weight(ScoringMode::disabled(s.schema(), &s));
    EXPECT_TRUE(weight.has_value()) << text << ": " << (weight ? "" : weight.error().display());
    if (!weight) return out;
    // Document numbers start again at 0 in each segment, so every match is turned into its stored
    // id through the column of the same segment before the results are joined.
    for (const auto& segment : s.segment_readers()) {
      auto column = segment->fast_fields().u64("id");
      EXPECT_TRUE(column.has_value());
      auto scorer = (*weight)->scorer(*segment, 1.0f);
      EXPECT_TRUE(scorer.has_value());
      if (!scorer || !column) continue;
      // A new scorer already stands on its first match, so the loop reads doc() before it calls
      // advance(); starting with advance() would lose that match.
      for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance())
        out.insert(*column->first(d));
    }
    return out;
  }

  template <class Pred>
  std::set<std::uint64_t> scan(Pred pred) const {
    // Collects into a set, like the query side, so the comparison ignores the order in which
    // documents were added or matched.
    std::set<std::uint64_t> out;
    for (const auto& d : docs_) {
      if (pred(d)) out.insert(d.id);
    }
    return out;
  }

  std::optional<Index> index_;
  std::optional<IndexReader> reader_;
  std::vector<Doc> docs_;
};

TEST_F(QuerySearchTest, RangesEqualAScanOfTheValues) {
  random_docs();
  std::mt19937 rng(kSeed);
  for (int round = 0; round < 40; ++round) {
    // a runs from -60 to 60 and b from a to a + 39, so ranges reach past the stored -50 to 50 on
    // both sides and may hold a single point. With a equal to b and one bound exclusive, both the
    // query and the predicate must give nothing.
    const std::int64_t a = static_cast<std::int64_t>(rng() % 121) - 60,
                       b = a + static_cast<std::int64_t>(rng() % 40);
    const bool lower_in = rng() % 2, upper_in = rng() % 2;
    const std::string text = fmt::format("n:{}{} TO {}{}", lower_in ? "[" : "{", a, b, upper_in ? "]" : "}");
    auto in = [&](std::int64_t v) { return (lower_in ? v >= a : v > a) && (upper_in ? v <= b : v < b); };
    // A document matches when one of its values lies inside the range: values -20 and 30 do not
    // match [0 TO 10], although they lie on either side of it.
    EXPECT_EQ(ids(text), scan([&](const Doc& d) { return std::any_of(d.n.begin(), d.n.end(), in); }))
        << text << " seed " << kSeed;
    // Ids end at 299, so a bound from 300 to 319 tests the case where >= finds nothing and < finds
    // every document.
    const std::uint64_t lo = rng() % 320;
    EXPECT_EQ(ids(fmt::format("id:>={}", lo)), scan([&](const Doc& d) { return d.id >= lo; })) << lo;
    EXPECT_EQ(ids(fmt::format("id:<{}", lo)), scan([&](const Doc& d) { return d.id < lo; })) << lo;
  }
  EXPECT_EQ(ids("n:[* TO -1]"), scan([](const Doc& d) {
              return std::any_of(d.n.begin(), d.n.end(), [](auto v) { return v <= -1; });
            }));
  // No u64 lies above the largest one or below 0. An exclusive bound turned into an inclusive one
  // by adding or subtracting 1 would wrap here and match documents instead of none.
  EXPECT_EQ(ids("id:{18446744073709551615 TO *}"), std::set<std::uint64_t>{});
  EXPECT_EQ(ids("id:[* TO 0}"), std::set<std::uint64_t>{});
  EXPECT_EQ(ids("id:[0 TO 1000]").size(), docs_.size());  // the whole span of a full column
  // A fast bool field takes boolean bounds.
  EXPECT_EQ(ids("flag:[true TO true]"), scan([](const Doc& d) { return d.flag == true; }));
  // The range covers both boolean values, so only documents without a flag drop out.
  EXPECT_EQ(ids("flag:[false TO true]"), scan([](const Doc& d) { return d.flag.has_value(); }));
  // Text ranges walk the dictionary.
  EXPECT_EQ(ids("tag:[t1 TO t3}"),
            scan([](const Doc& d) { return d.tag && *d.tag >= "t1" && *d.tag < "t3"; }));
  // A fast-only text field scans its column by term ordinal, with the same answers.
  const std::string bounds[] = {"[t1 TO t3}", "{t1 TO t3]", "[t0a TO t2]",
                                "{a TO t1}",  "[t4 TO z]",  "{t4 TO *}"};
  // Some bounds are not stored values: t0a falls between t0 and t1, so [t0a TO t2] starts at t1,
  // while {a TO t1} begins below the lowest tag and leaves just t0.
  for (const auto& range : bounds) {
    EXPECT_EQ(ids("label:" + range), ids("tag:" + range)) << range;
    // Two empty sets would compare equal and prove nothing, so the first four ranges must find
    // something. The two at the top end are exempt; {t4 TO *} is empty because t4 is the highest
    // tag.
    EXPECT_FALSE(ids("label:" + range).empty() && range != "[t4 TO z]" && range != "{t4 TO *}") << range;
  }
  // A fast-only ip field scans its column; IPv4 bounds are read as mapped addresses.
  EXPECT_EQ(ids("ip:[10.0.0.20 TO 10.0.0.99}"),
            scan([](const Doc& d) { return d.ip && *d.ip >= 20 && *d.ip < 99; }));
  EXPECT_EQ(ids("ip:>10.0.0.200"), scan([](const Doc& d) { return d.ip && *d.ip > 200; }));
  // JSON numbers from the path's column, bounds of another numeric type moved into the column's
  // type (the values were stored as i64).
  auto n_in = [](auto pred) {
    return [pred](const Doc& d) { return d.attr_n && pred(static_cast<double>(*d.attr_n)); };
  };
  // Stored integers are compared as doubles so that fractional bounds keep their meaning: -3.5
  // admits -3 but not -4. In the next two lines the exclusive bound 2.5 still admits 2, while the
  // exclusive bound 2 does not.
  EXPECT_EQ(ids("attrs.n:[-3.5 TO 10]"), scan(n_in([](double v) { return v >= -3.5 && v <= 10; })));
  EXPECT_EQ(ids("attrs.n:{-10 TO 2.5}"), scan(n_in([](double v) { return v > -10 && v < 2.5; })));
  EXPECT_EQ(ids("attrs.n:[-10 TO 2}"), scan(n_in([](double v) { return v >= -10 && v < 2; })));
  // This bound is above every i64, and the negative one below lies under every i64. Each such
  // range must match either all documents that have the number or none, rather than being cut to a
  // nearby value.
  EXPECT_EQ(ids("attrs.n:<=18446744073709551615"), scan(n_in([](double) { return true; })));
  EXPECT_EQ(ids("attrs.n:>=18446744073709551615"), std::set<std::uint64_t>{});
  EXPECT_EQ(ids("attrs.n:>-100000000000000000000000000000.0"), scan(n_in([](double) { return true; })));
  EXPECT_EQ(ids("attrs.n:<-100000000000000000000000000000.0"), std::set<std::uint64_t>{});
  EXPECT_EQ(ids("attrs.s:[t1 TO t3}"), scan([](const Doc& d) {
              return !d.attrs.empty() && d.attrs[0].second >= "t1" && d.attrs[0].second < "t3";
            }));
  EXPECT_FALSE(ids("attrs.s:[t1 TO t3}").empty());
}

// The column range cursor keeps every cursor law (seeks near and far, seek_exact, blocks of 64)
// on a segment large enough for its fetch blocks to grow, with multi-valued documents.
TEST_F(QuerySearchTest, RangeCursorKeepsTheCursorLaws) {
  std::mt19937 rng(kSeed);
  std::vector<Doc> docs(5000);
  for (std::uint64_t i = 0; i < docs.size(); ++i) {
    // The id equals the insertion position, and the whole index is one segment, so ids can serve
    // as document numbers in the expected list.
    docs[i].id = i;
    for (std::size_t k = 0, count = rng() % 3; k < count; ++k)
      docs[i].n.push_back(static_cast<std::int64_t>(rng() % 1000));
  }
  // The group size is larger than the number of documents, so the loop in index never commits and
  // the final commit writes a single segment.
  index(docs, /*commit_every=*/docs.size() + 1);
  QueryParser parser(index_->schema(), {Field{0}}, index_->tokenizers());
  const Searcher s = reader_->searcher();
  ASSERT_EQ(s.segment_readers().size(), 1u);
  // Values run from 0 to 999, so the three ranges cover a thin slice of 11 values, nearly
  // everything, and the 9 values from 991 up with an open end.
  for (const std::string text : {"n:[100 TO 110]", "n:[0 TO 998]", "n:{990 TO *}"}) {
    auto q = parser.parse_query(text);
    ASSERT_TRUE(q);
    auto weight = (*q)->weight(ScoringMode::disabled(s.schema()));
    ASSERT_TRUE(weight);
    std::vector<DocId> expected;
    // The set returned by scan is in ascending order, which is the order in which a cursor visits
    // documents.
    for (auto id : scan([&](const Doc& d) {
           return std::any_of(d.n.begin(), d.n.end(), [&](std::int64_t v) {
             return text == "n:[100 TO 110]" ? v >= 100 && v <= 110
                    : text == "n:[0 TO 998]" ? v <= 998
                                             : v > 990;
           });
         })) {
      expected.push_back(static_cast<DocId>(id));
    }
    SCOPED_TRACE(text);
    // The callback builds a new scorer on each call, so a check can start again from an unmoved
    // cursor.
    test::check_cursor_laws([&] { return *(*weight)->scorer(*s.segment_readers()[0], 1.0f); }, expected,
                            kSeed);
  }
}

TEST_F(QuerySearchTest, ExistsEqualsAScanOfTheValues) {
  random_docs();
  EXPECT_EQ(ids("n:*"), scan([](const Doc& d) { return !d.n.empty(); }));
  EXPECT_EQ(ids("flag:*"), scan([](const Doc& d) { return d.flag.has_value(); }));
  EXPECT_EQ(ids("tag:*"), scan([](const Doc& d) { return d.tag.has_value(); }));
  EXPECT_EQ(ids("id:*").size(), docs_.size());  // a full column
  // A JSON field counts the values below it; a path only its own.
  EXPECT_EQ(ids("attrs:*"), scan([](const Doc& d) { return d.attr_n || !d.attrs.empty(); }));
  EXPECT_EQ(ids("attrs.n:*"), scan([](const Doc& d) { return d.attr_n.has_value(); }));
  EXPECT_EQ(ids("attrs.s:*"), scan([](const Doc& d) { return !d.attrs.empty(); }));
  EXPECT_EQ(ids("ip:*"), scan([](const Doc& d) { return d.ip.has_value(); }));
  QueryParser parser(index_->schema(), {Field{0}}, index_->tokenizers());
  const Searcher s = reader_->searcher();
  // An unknown field does not fail the parse; the error appears when the weight is built against
  // the schema.
  auto missing = (*parser.parse_query("nofield:*"))->weight(ScoringMode::disabled(s.schema()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TextrixError::Kind::FieldNotFound);
  // body is indexed but has no column, and exists queries need one, so the weight is refused
  // although the field has terms.
  auto not_fast = (*parser.parse_query("body:*"))->weight(ScoringMode::disabled(s.schema()));
  ASSERT_FALSE(not_fast);
  EXPECT_EQ(not_fast.error().display(), "Schema error: 'Field body is not a fast field.'");
}

TEST_F(QuerySearchTest, PhrasePrefixesEqualAScanOfTheWords) {
  random_docs();
  auto words_of = [](const std::string& body) {
    std::vector<std::string> out;
    std::string word;
    // The added space closes the last word: "big red" is read as "big red " and gives big and red.
    for (char c : body + " ") {
      if (c == ' ') {
        out.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return out;
  };
  // With seven different words in the bodies, no prefix comes near the limit on expansions, so the
  // plain scan is the full answer. "ap" stands for apple, apricot and ape; "x" begins no word and
  // must find nothing.
  for (const std::string prefix : {"ap", "a", "p", "pl", "x"}) {
    EXPECT_EQ(ids("\"big " + prefix + "\"*"), scan([&](const Doc& d) {
                const auto w = words_of(d.body);
                // Stopping one word early keeps w[i + 1] in range; a "big" at the end of the body
                // has no next word and cannot match.
                for (std::size_t i = 0; i + 1 < w.size(); ++i) {
                  if (w[i] == "big" && w[i + 1].starts_with(prefix)) return true;
                }
                return false;
              }))
        << prefix;
    // One word with a star: every document holding a word that begins with it.
    EXPECT_EQ(ids("\"" + prefix + "\"*"), scan([&](const Doc& d) {
                const auto w = words_of(d.body);
                return std::any_of(w.begin(), w.end(),
                                   [&](const std::string& x) { return x.starts_with(prefix); });
              }))
        << prefix;
  }
}

// With scoring on, a match scores as the leading phrase alone would (the prefix adds nothing).
TEST_F(QuerySearchTest, PhrasePrefixScoresByTheLeadingPhrase) {
  random_docs();
  QueryParser parser(index_->schema(), {Field{0}}, index_->tokenizers());
  const Searcher s = reader_->searcher();
  auto prefix = parser.parse_query("\"big red ap\"*");
  auto leading = parser.parse_query("\"big red\"");
  ASSERT_TRUE(prefix && leading);
  // Scoring needs term statistics, which come from the searcher; both weights use the same ones,
  // so their scores can be compared for equality.
  auto statistics = ScoringMode::enabled(s.schema(), s, &s);
  auto prefix_weight = (*prefix)->weight(statistics);
  auto leading_weight = (*leading)->weight(statistics);
  ASSERT_TRUE(prefix_weight && leading_weight);
  std::size_t matched = 0;
  for (const auto& segment : s.segment_readers()) {
    auto p = (*prefix_weight)->scorer(*segment, 1.0f);
    auto l = (*leading_weight)->scorer(*segment, 1.0f);
    ASSERT_TRUE(p && l);
    for (DocId d = (*p)->doc(); d != TERMINATED; d = (*p)->advance(), ++matched) {
      // Every prefix match must also match the leading phrase. Matches of the prefix query come in
      // ascending order, so the second scorer only has to move forward.
      ASSERT_EQ((*l)->seek(d), d);
      EXPECT_EQ((*p)->score(), (*l)->score());
      EXPECT_GT((*p)->score(), 0.0f);
    }
  }
  // Without a match the loop would check nothing and the test would pass empty.
  EXPECT_GT(matched, 0u);
}

// A fuzzy term inside a JSON field is matched only against the keys of its own path: "a" must
// not reach the path "ab", though the whole keys differ by one byte.
TEST_F(QuerySearchTest, FuzzyJsonTermsStayOnTheirPath) {
  std::vector<Doc> docs(4);
  for (std::uint64_t i = 0; i < docs.size(); ++i) docs[i].id = i;
  docs[0].attrs = {{"a", "abd"}};
  docs[1].attrs = {{"ab", "abc"}};
  docs[2].attrs = {{"a", "xyz"}, {"ab", "abc"}};
  docs[3].attrs = {{"a", "abc"}};
  index(docs);
  const FuzzySetting one{/*prefix=*/false, /*distance=*/1, /*transposition_cost_one=*/true};
  // Document 0 holds abd, one substitution away from abc, and document 3 holds abc itself.
  // Documents 1 and 2 have abc only under ab, so they must stay out.
  EXPECT_EQ(ids("attrs.a:abc", one), (std::set<std::uint64_t>{0, 3}));
  EXPECT_EQ(ids("attrs.ab:abd", one), (std::set<std::uint64_t>{1, 2}));
  // Without the fuzzy setting the term must match exactly, which leaves document 3.
  EXPECT_EQ(ids("attrs.a:abc"), (std::set<std::uint64_t>{3}));
}

// Only the first 50 dictionary terms that begin with the prefix are tried, in byte order.
TEST_F(QuerySearchTest, PhrasePrefixTriesFiftyExpansions) {
  std::vector<Doc> docs;
  for (std::uint64_t i = 0; i <= 50; ++i) {
    Doc d;
    d.id = i;
    // Two digits keep byte order equal to number order; unpadded, x10 would sort before x2 and the
    // first fifty terms would not be documents 0 to 49.
    d.body = fmt::format("lead x{:02}", i);
    docs.push_back(std::move(d));
  }
  // 51 documents stay under the default group of 61, so one segment's dictionary holds x00 to x50
  // and the limit leaves out exactly x50.
  index(docs);
  std::set<std::uint64_t> first_fifty;
  for (std::uint64_t i = 0; i < 50; ++i) first_fifty.insert(i);
  EXPECT_EQ(ids("\"lead x\"*"), first_fifty);
  EXPECT_EQ(ids("\"x\"*"), first_fifty);
  // The longer prefix expands to one term only, which shows that document 50 is indexed and was
  // missing above because of the limit.
  EXPECT_EQ(ids("\"lead x50\"*"), std::set<std::uint64_t>{50});
}

}  // namespace
}  // namespace textrix
