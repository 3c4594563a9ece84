/*
 * Checks the binary messages in which one server hands bookmark hits and source states to another.
 * Answers go through the write functions and back through the read functions, while bodies made by
 * hand go straight to the readers. Such bodies come either from raw words, which allow shapes the
 * generated builders would not produce, or from build(), which can set numbers that the C++ enums
 * lack. Some checks look at single words, so they pin the Cap'n Proto wire layout as well as the
 * values.
 */
#include "core/com/bookmarks/peer_messages.hpp"

#include <bit>
#include <cstring>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "core/com/bookmarks/peer_messages.capnp.h"

namespace vandrelle::com::bookmarks {
namespace {

using records::BrowserKind;
using records::SourceErrorCode;

// Copies with memcpy because a string's bytes need not be aligned for a 64-bit read. There is no
// bounds check, so the caller must know that word i lies within the bytes. The result is in host
// order, which equals Cap'n Proto's little-endian wire form on a little-endian machine.
std::uint64_t word_at(const std::string& bytes, std::size_t i) {
  std::uint64_t w;
  std::memcpy(&w, bytes.data() + 8 * i, 8);
  return w;
}
// The inverse of word_at. It adds no framing, so the words passed in must begin with the segment
// header.
std::string from_words(const std::vector<std::uint64_t>& words) {
  std::string s(words.size() * 8, '\0');
  std::memcpy(s.data(), words.data(), s.size());
  return s;
}
// A struct pointer: offset in words from the pointer's end, data words, pointers.
std::uint64_t sptr(std::uint32_t offset, std::uint16_t data, std::uint16_t ptrs) {
  // The low two bits stay 0, which marks a struct pointer. The offset field has 30 bits; a larger
  // value would spill into the data size. In the tag of a struct list the same field holds the
  // element count: sptr(1, 1, 0) is 0x100000004, one element of one data word.
  return (std::uint64_t{offset} << 2) | (std::uint64_t{data} << 32) | (std::uint64_t{ptrs} << 48);
}
// Low bits 01 mark a list pointer, and size code 7 a list of structs led by a tag word. The word
// count leaves out that tag.
std::uint64_t composite_list(std::uint32_t offset, std::uint32_t words) {
  return 1 | (std::uint64_t{offset} << 2) | (std::uint64_t{7} << 32) | (std::uint64_t{words} << 35);
}
// Lets fn fill a message and returns it framed. The bytes are copied into a string because the
// flat array is freed on return.
template <class Fn>
std::string build(Fn&& fn) {
  capnp::MallocMessageBuilder m;
  fn(m);
  const auto words = capnp::messageToFlatArray(m);
  return std::string(reinterpret_cast<const char*>(words.asBytes().begin()), words.asBytes().size());
}

// Mixes present and absent optionals so that a mixed-up presence field would show: the hit has an
// added date but no last use, and the two occurrences fill their last two fields the opposite way
// round.
ShardAnswer sample_answer() {
  ShardAnswer a;
  a.total = 12;
  BookmarkHit h;
  h.date_added_ms = -5;
  h.in_default_browser = true;
  h.score = 0.625;
  h.server_name = "B";
  h.id = "00000000000000ff";
  h.title = "Tïtle";
  h.url = "https://x.example/";
  h.domain = "x.example";
  h.occurrences.push_back(
      {"s1", "T", "https://x.example/", records::FolderRoot::kMenu, "A / B", 3, std::nullopt});
  h.occurrences.push_back({"s2", "", "https://x.example", std::nullopt, "", std::nullopt, 9});
  h.source_ids = {"s1", "s2"};
  h.preferred_source_id = "s1";
  h.folder_text = "Bookmarks Menu / A / B";
  // The literal is split because a hex escape takes as many hex digits as follow: joined, "\x01F"
  // would read the F of Firefox as part of the escape.
  h.sources_key =
      "Chrome P\x01"
      "Firefox Q";
  a.hits.push_back(h);
  records::BookmarkSource src;
  src.id = "s1";
  src.browser = BrowserKind::kOperaGx;
  src.browser_label = "Opera GX";
  src.is_last_used_profile = true;
  a.sources.push_back(src);
  a.errors.push_back({"s2", SourceErrorCode::kTimeout, "rebuild exceeded 3000 ms", true, ""});
  return a;
}

TEST(PeerMessagesTest, ShardAnswerRoundTripsWithTheFixedLayout) {
  const ShardAnswer a = sample_answer();
  const auto bytes = write_bookmark_hits_message(a);
  ASSERT_TRUE(bytes) << bytes.error().message;
  // Framing: one segment, its size, then the root: 1 data word and 5 pointers, total in word 0.
  EXPECT_EQ(word_at(*bytes, 0) & 0xFFFFFFFF, 0u);
  // The upper half of word 0 is the segment's size in words, which leaves out the header word
  // itself.
  EXPECT_EQ(word_at(*bytes, 0) >> 32, bytes->size() / 8 - 1);
  EXPECT_EQ(word_at(*bytes, 1) >> 32, (std::uint64_t{5} << 16) | 1);
  EXPECT_EQ(word_at(*bytes, 2), 12u);
  // The hits list's tag: 4 data words and 10 pointers per hit; the hit's first word holds the two
  // presence fields and the default-browser bit, its fourth the score.
  const std::uint64_t hits_ptr = word_at(*bytes, 3);
  // A pointer's offset counts from the word after it. The pointer is word 3, so the target is 3 +
  // 1 + offset, and the mask keeps the 30 offset bits once the two type bits are shifted out.
  const std::size_t tag_index = 3 + 1 + static_cast<std::size_t>((hits_ptr >> 2) & 0x3FFFFFFF);
  EXPECT_EQ(word_at(*bytes, tag_index) >> 32, (std::uint64_t{10} << 16) | 4);
  // The low 1 says that the added date is present, bit 32 is the default-browser flag, and the
  // bits of the absent last use stay 0.
  EXPECT_EQ(word_at(*bytes, tag_index + 1), (std::uint64_t{1} << 32) | 1);
  EXPECT_EQ(static_cast<std::int64_t>(word_at(*bytes, tag_index + 2)), -5);
  EXPECT_EQ(std::bit_cast<double>(word_at(*bytes, tag_index + 4)), 0.625);

  const auto back = read_bookmark_hits_message(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->total, a.total);
  EXPECT_EQ(back->hits, a.hits);
  EXPECT_EQ(back->sources, a.sources);
  EXPECT_EQ(back->errors, a.errors);

  const auto empty = write_bookmark_hits_message(ShardAnswer{});
  ASSERT_TRUE(empty);
  const auto empty_back = read_bookmark_hits_message(*empty);
  ASSERT_TRUE(empty_back);
  EXPECT_TRUE(empty_back->hits.empty() && empty_back->sources.empty() && empty_back->errors.empty());
  EXPECT_EQ(empty_back->total, 0u);
}

TEST(PeerMessagesTest, ShortStructsAndUnknownValuesReadByTheDefaultRules) {
  // A root with 1 data word and 1 pointer; one hit of a single data word whose date presence is 1.
  const std::string shortened = from_words({0, sptr(0, 1, 1), 7, composite_list(0, 1), sptr(1, 1, 0), 1});
  std::string framed = shortened;
  const std::uint32_t seg_words = 5;
  // Bytes 4 to 7 hold the segment size: six words less the header make 5.
  std::memcpy(framed.data() + 4, &seg_words, 4);
  const auto a = read_bookmark_hits_message(framed);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->total, 7u);
  ASSERT_EQ(a->hits.size(), 1u);
  // The presence field is set but the date's own word lies past the end of the short struct, so
  // the optional holds the default 0 instead of being empty.
  EXPECT_EQ(a->hits[0].date_added_ms, 0);
  EXPECT_FALSE(a->hits[0].last_used_ms);
  EXPECT_TRUE(a->hits[0].url.empty());
  EXPECT_TRUE(a->error_code.empty());

  // Values this build does not know: browser 9 drops the source, code 7 reads read_failed,
  // folder roots 0 and 9 read as none.
  const auto odd = build([](capnp::MessageBuilder& m) {
    auto root = m.initRoot<ShardAnswerMsg>();
    auto sources = root.initSources(2);
    sources[0].setBrowser(9);
    sources[1].setBrowser(7);
    sources[1].setId("ok");
    root.initErrors(1)[0].setCode(7);
    auto occ = root.initHits(1)[0].initOccurrences(2);
    occ[0].setFolderRoot(0);
    occ[1].setFolderRoot(9);
  });
  const auto o = read_bookmark_hits_message(odd);
  ASSERT_TRUE(o) << o.error().message;
  ASSERT_EQ(o->sources.size(), 1u);
  EXPECT_EQ(o->sources[0].id, "ok");
  EXPECT_EQ(o->errors[0].code, SourceErrorCode::kReadFailed);
  EXPECT_FALSE(o->hits[0].occurrences[0].folder_root);
  EXPECT_FALSE(o->hits[0].occurrences[1].folder_root);
}

// Covers a readable source and one that is gone but still cached, whose error must come back field
// for field, then an unset default browser and unknown numbers.
TEST(PeerMessagesTest, SourcesAnswer) {
  SourcesAnswer a;
  a.default_browser = BrowserKind::kFirefox;
  BookmarkSourceStatus ok;
  ok.source.id = "a";
  ok.available = ok.cached = true;
  ok.item_count = 42;
  BookmarkSourceStatus gone;
  gone.source.id = "b";
  gone.cached = true;
  gone.item_count = 3;
  gone.error = records::BookmarkSourceError{"b", SourceErrorCode::kNotFound,
                                            "Bookmarks: No such file or directory", true, ""};
  a.statuses = {ok, gone};
  const auto bytes = write_bookmark_sources_message(a);
  ASSERT_TRUE(bytes);
  const auto back = read_bookmark_sources_message(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->default_browser, BrowserKind::kFirefox);
  ASSERT_EQ(back->statuses.size(), 2u);
  EXPECT_EQ(back->statuses[0].item_count, 42u);
  EXPECT_FALSE(back->statuses[0].error);
  EXPECT_EQ(back->statuses[1].error, gone.error);

  SourcesAnswer none;
  const auto none_bytes = write_bookmark_sources_message(none);
  ASSERT_TRUE(none_bytes);
  // With no default browser the presence and value fields both stay 0 in the first data word.
  EXPECT_EQ(word_at(*none_bytes, 2) & 0xFFFFFFFF, 0u);  // 32 zero bits
  EXPECT_FALSE(read_bookmark_sources_message(*none_bytes)->default_browser);

  // An unknown default browser reads as none even though its presence is set. A status whose
  // source has an unknown browser is dropped as a row, while the other status keeps its place with
  // browser number 0, and its error is skipped because the presence field is 0.
  const auto odd = build([](capnp::MessageBuilder& m) {
    auto root = m.initRoot<SourcesAnswerMsg>();
    root.setDefaultBrowserPresence(1);
    root.setDefaultBrowser(12);
    auto st = root.initStatuses(2);
    st[0].initSource().setBrowser(9);
    st[1].initSource().setId("kept");
    st[1].setErrorPresence(0);
    st[1].initError().setMessage("ignored without presence");
  });
  const auto o = read_bookmark_sources_message(odd);
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_FALSE(o->default_browser);
  ASSERT_EQ(o->statuses.size(), 1u);
  EXPECT_EQ(o->statuses[0].source.id, "kept");
  EXPECT_FALSE(o->statuses[0].error);
}

TEST(PeerMessagesTest, HostileBodiesAreRefusedWhole) {
  const auto good = *write_bookmark_hits_message(sample_answer());
  // Every cut-short body fails.
  for (std::size_t n = 0; n < good.size(); n += 8) {
    // The empty body has its own check after the loop.
    if (n == 0) continue;
    EXPECT_FALSE(read_bookmark_hits_message(std::string_view(good).substr(0, n))) << n;
  }
  EXPECT_FALSE(read_bookmark_hits_message(""));
  // Cuts inside a word, which the loop's steps of 8 do not reach.
  EXPECT_FALSE(read_bookmark_hits_message(good.substr(0, good.size() - 3)));
  // An invalid byte in any text rejects the whole message.
  std::string bad = good;
  const auto at = bad.find("x.example");
  ASSERT_NE(at, std::string::npos);
  // Swapping one byte for another keeps the lengths and pointers intact, so the text check is what
  // fails.
  bad[at] = '\xFF';
  const auto r = read_bookmark_hits_message(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (BookmarkError{BookmarkFailure::message, "text is not valid UTF-8"}));
  // Structs nested deeper than 64 levels: a chain of status -> source pointers cannot nest, so a
  // self-referencing pointer stands in; the reader's limits stop it.
  const std::string loop = from_words({0, sptr(0, 0, 1), sptr(0xFFFFFFFF & ~0u >> 2, 0, 1)});
  std::string framed = loop;
  const std::uint32_t seg_words = 2;
  std::memcpy(framed.data() + 4, &seg_words, 4);
  EXPECT_FALSE(read_bookmark_sources_message(framed));
}

}  // namespace
}  // namespace vandrelle::com::bookmarks
