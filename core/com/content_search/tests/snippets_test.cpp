// Snippet windows, ellipses, escaping and the first-hit finder over multibyte text.
#include "core/com/content_search/snippets.hpp"

#include <gtest/gtest.h>

namespace vandrelle::com::content_search {
namespace {

const std::string kOpen(kSnippetHitOpen);
const std::string kClose(kHitClose);
const std::string kDots(kEllipsis);

TEST(SnippetTest, EscapeHtmlReplacesExactlyFiveCharacters) {
  EXPECT_EQ(escape_html(R"(<a href="x">Tom's & é</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; é&lt;/a&gt;");
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");  // escaped again, shown literally
  EXPECT_EQ(escape_html("plain"), "plain");
}

// A peer's snippet is shown as HTML: only our hit tags and escaped text get through.
TEST(SnippetTest, PeerSnippetsKeepOnlyTheHitTags) {
  const struct {
    std::string in, out;
  } cases[] = {
      {kOpen + "tax" + kClose + " &amp; Tom&#39;s &lt;b&gt;",
       kOpen + "tax" + kClose + " &amp; Tom&#39;s &lt;b&gt;"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<span style=\"color:red\" onmouseover=\"x()\">a</span>",
       "&lt;span style=&quot;color:red&quot; onmouseover=&quot;x()&quot;&gt;a&lt;/span&gt;"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"a & b &copy; &#60;", "a &amp; b &amp;copy; &amp;#60;"},
      {"</span>x", "&lt;/span&gt;x"},             // a close with nothing open
      {kOpen + "open", kOpen + "open" + kClose},  // an open hit tag is closed
      {kOpen + kOpen + "x" + kClose, kOpen + kOpen + "x" + kClose + kClose},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_peer_snippet(c.in), c.out) << c.in;
  // Our own snippets pass unchanged.
  const std::string ours = *build_snippet("été <b>tax</b> & more", 40, {{11, 14}});
  EXPECT_EQ(sanitize_peer_snippet(ours), ours);
}

TEST(SnippetTest, WindowsEllipsesAndGroups) {
  const std::string ten = "abcdefghij";
  EXPECT_EQ(build_snippet(ten, 40, {}), std::nullopt);
  EXPECT_EQ(*build_snippet(ten, 40, {{0, 3}}), kOpen + "abc" + kClose + "defghij");

  std::string text(200, 'x');
  // Two far hits: windows 0..53 and 110..193, joined.
  const std::string two = *build_snippet(text, 40, {{10, 13}, {150, 153}});
  EXPECT_EQ(two, std::string(10, 'x') + kOpen + "xxx" + kClose + std::string(40, 'x') + kDots + " ... " +
                     kDots + std::string(40, 'x') + kOpen + "xxx" + kClose + std::string(40, 'x') + kDots);
  // Overlapping (0..53, 50..133) and touching (0..53, 53..100) windows become one.
  EXPECT_EQ(build_snippet(text, 40, {{10, 13}, {90, 93}})->find(" ... "), std::string::npos);
  EXPECT_EQ(build_snippet(text, 40, {{10, 13}, {93, 96}})->find(" ... "), std::string::npos);
}

TEST(SnippetTest, MultibyteWindowsWidenToWholeCharacters) {
  // "été" is 5 bytes; a radius of 1 ends inside "é" and widens to the whole character.
  const std::string text = "été<x";
  const std::string snip = *build_snippet(text, 1, {{5, 6}});
  EXPECT_EQ(snip, kDots + "é" + kOpen + "&lt;" + kClose + "x");
  // A window starting at byte 1 (inside the first character) shows it whole but keeps its "…".
  EXPECT_EQ(*build_snippet("éab", 1, {{2, 3}}), kDots + "é" + kOpen + "a" + kClose + "b");
  EXPECT_EQ(slice_on_char_boundaries("été", 1, 2), "é");
  EXPECT_EQ(slice_on_char_boundaries("été", 4, 99), "é");
  EXPECT_EQ(slice_on_char_boundaries("abc", 3, 9), "");
}

TEST(SnippetTest, OverlappingHitsMergeAndTextAroundIsEscaped) {
  EXPECT_EQ(render_snippet_html("abcdef<", 0, {{0, 3}, {2, 5}}), kOpen + "abcde" + kClose + "f&lt;");
  EXPECT_EQ(render_snippet_html("<b>", 0, {{1, 2}}, "content-hit"),
            "&lt;<span class=\"content-hit\">b</span>&gt;");
  EXPECT_EQ(render_snippet_html("abc", 10, {{0, 5}}), "abc");  // hit outside the piece
}

TEST(SnippetTest, FirstHitPerTermExactThenApproximate) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
    std::uint8_t distance;
    std::vector<TextHit> want;
  };
  const std::vector<Case> cases = {
      {"The COLOUR red", {"colour"}, 2, {{4, 10}}},                  // exact, caseless
      {"the color red", {"colour"}, 2, {{3, 9}}},                    // first window within 2 edits
      {"the color red", {"colour"}, 0, {}},                          // distance 0: exact only
      {"Ärger und ärger", {"ÄRGER"}, 0, {{0, 6}}},                   // multibyte, caseless
      {"beta alpha beta", {"alpha", "beta"}, 0, {{5, 10}, {0, 4}}},  // one per term, term order
      {"ab", {"abc"}, 2, {}},                                        // term longer than the text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_first_term_hits(c.text, build_term_records(c.terms), c.distance), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vandrelle::com::content_search
