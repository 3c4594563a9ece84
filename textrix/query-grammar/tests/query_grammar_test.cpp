/*
 * Runs query texts through the grammar alone, with no schema, and compares the trees that come
 * back. `display` turns a parse result into one string, so a single table can hold accepted and
 * refused texts side by side. The later tests take what a table of short texts cannot show: the
 * nesting limit, truncated input, equality together with hashing, and the default field, which is
 * applied to a finished tree after parsing.
 */
#include "textrix/query-grammar/query_grammar.hpp"

#include <string>

#include <gtest/gtest.h>

namespace textrix {
namespace {

// Every failure becomes the same "ERR", so these tests show that a text is refused but not why. A
// parsed word ERR cannot be mistaken for it, because words are displayed in quotes.
std::string display(std::string_view text) {
  auto node = parse_query_grammar(text);
  return node ? query_node_display(*node) : std::string("ERR");
}

struct Case {
  std::string_view text;
  std::string_view expect;  // query_node_display, or ERR for a syntax error
};

// The display form: (+Must -MustNot ?Should unset), field:"text"~slop*, field:EXISTS, ranges,
// IN[...] sets, /regex/ and node^boost.
TEST(QueryGrammarTest, ReadsTextsIntoTrees) {
  // AND binds tighter than OR: "a AND b OR c" becomes a Should group holding both Must clauses,
  // beside a Should "c". Signs and NOT differ: "a AND -b" puts MustNot straight on "b", while "a
  // AND NOT b" keeps a Must clause around an excluding group. Equal clauses are dropped, but the
  // group stays, so "a a" gives ("a") and "(a)" gives a bare "a". A star is an open bound inside
  // brackets, yet after ">=" it is the literal text "*".
  const Case cases[] = {
      // empty, all, exists
      {"", "()"},
      {"  \t\n", "()"},
      {"*", "*"},
      {"title:*", "title:EXISTS"},
      {"title:(*)", "title:EXISTS"},
      {"title: *", "title:EXISTS"},
      {"*abc", "\"*abc\""},
      // clauses, signs and operators
      {"a b c", "(\"a\" \"b\" \"c\")"},
      {"+a", "\"a\""},
      {"-a", "(-\"a\")"},
      {"a AND b OR c", "(?(+\"a\" +\"b\") ?\"c\")"},
      {"a OR b AND c", "(?\"a\" ?(+\"b\" +\"c\"))"},
      {"a OR -b", "(?\"a\" ?(-\"b\"))"},
      {"a AND -b", "(+\"a\" -\"b\")"},
      {"+a OR b", "(+\"a\" ?\"b\")"},
      {"-a OR b", "(?(-\"a\") ?\"b\")"},
      {"a AND b", "(+\"a\" +\"b\")"},
      {"a OR b", "(?\"a\" ?\"b\")"},
      {"a b AND c", "(\"a\" ?(+\"b\" +\"c\"))"},
      {"a a", "(\"a\")"},
      {"(a)", "\"a\""},
      {"a (b) c", "(\"a\" \"b\" \"c\")"},
      {"a b(c)", "(\"a\" \"b\" \"c\")"},
      {"NOT a", "(-\"a\")"},
      {"a NOT b", "(\"a\" -\"b\")"},
      {"a AND NOT b", "(+\"a\" +(-\"b\"))"},
      {"and or not", "(\"and\" \"or\" \"not\")"},
      {"ANDROID NOTE INX", "(\"ANDROID\" \"NOTE\" \"INX\")"},
      // fields
      {"title:a", "title:\"a\""},
      {"title : a", "title:\"a\""},
      {"title:(a body:b)", "(title:\"a\" body:\"b\")"},
      {"a\\:b:c", "a:b:\"c\""},
      {"body.x:v", "body.x:\"v\""},
      {"n:-5", "n:\"-5\""},
      {"n:-5.5", "n:\"-5.5\""},
      // boosts
      {"a^1", "\"a\""},
      {"a^1.5", "\"a\"^1.5"},
      {"title:a^2 b", "(title:\"a\"^2 \"b\")"},
      {"(a b)^3", "(\"a\" \"b\")^3"},
      // quoted texts, slop and prefix
      {"\"big apple\"~2", "\"big apple\"~2"},
      {"\"big ap\"*", "\"big ap\"*"},
      {"body:\"big ap\"*", "body:\"big ap\"*"},
      {"ap*", "\"ap*\""},
      {"a~1", "\"a~1\""},
      {"'it\\'s'", "\"it's\""},
      {"\"\"", "\"\""},
      {"\"a\"~99999999999", "ERR"},
      // word escapes
      {"\\-a", "\"-a\""},
      {"a\\*", "\"a\\\\*\""},
      {"a\\ b", "\"a b\""},
      // ranges
      {"size:[10 TO *}", "size:[\"10\" TO *}"},
      {"size:{1 TO 5]", "size:{\"1\" TO \"5\"]"},
      {"size:[-5 TO -1]", "size:[\"-5\" TO \"-1\"]"},
      {"size:>=5", "size:[\"5\" TO *}"},
      {"size:>= 5", "size:[\"5\" TO *}"},
      {"size:>=*", "size:[\"*\" TO *}"},
      {"size:<5", "size:{* TO \"5\"}"},
      {"size:<=5", "size:{* TO \"5\"]"},
      {"size:>5", "size:{\"5\" TO *}"},
      {"[a TO b]", "[\"a\" TO \"b\"]"},
      {"size:[1TO 5]", "ERR"},
      {"size:[1 5]", "ERR"},
      {"size:[1 TO 5", "ERR"},
      // sets
      {"id: IN [a \"b c\" -1]", "id:IN[\"a\" \"b c\" \"-1\"]"},
      {"id: IN []", "id:IN[]"},
      {"id: IN [a ]", "ERR"},
      {"IN [a]", "IN[\"a\"]"},
      // regexes
      {"/ap.*/", "/ap.*/"},
      {"body:/a\\/b/", "body:/a/b/"},
      {"/a\\.b/", "/a\\.b/"},
      {"/ab/c", "\"/ab/c\""},
      {"//", "\"//\""},
      {"(/ab/)", "/ab/"},
      {"/ab/^2", "/ab/^2"},
      // syntax errors
      {"\"unclosed", "ERR"},
      {"(a", "ERR"},
      {"a)", "ERR"},
      {"a AND", "ERR"},
      {"a OR", "ERR"},
      {"AND", "ERR"},
      {"a AND\tb", "ERR"},
      {"IN", "ERR"},
      {"title:", "ERR"},
      {"a:b:c", "ERR"},
      {"n:-x", "ERR"},
      {"a^", "ERR"},
      {"a^x", "ERR"},
      {"- a", "ERR"},
      {"a\u3000b", "ERR"},  // white space ends a word but only blanks separate clauses
      {"a\xc2\xa0 b", "ERR"},
      {"a(b)", "ERR"},
      {"a^"
       "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "9999999999999999999999999999999999999999999999999999999999999999999999999999999999999999",
       "ERR"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.text), c.expect) << "text: " << c.text;
}

TEST(QueryGrammarTest, NestingIsLimited) {
  // Repeats `open` and `close` around one word: depth 2 with parentheses gives "((a))". An empty
  // `close` serves prefix operators, giving "NOT NOT a".
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "a";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // The limit itself is still accepted, and the redundant parentheses leave no trace in the tree.
  EXPECT_EQ(display(nested(kMaxQueryNesting, "(", ")")), "\"a\"");
  EXPECT_EQ(display(nested(kMaxQueryNesting + 1, "(", ")")), "ERR");
  // NOT and field groups count against the same limit as parentheses. Only acceptance is checked
  // for them, not the shape of the tree.
  EXPECT_NE(display(nested(kMaxQueryNesting, "NOT ", "")), "ERR");
  EXPECT_EQ(display(nested(kMaxQueryNesting + 1, "NOT ", "")), "ERR");
  EXPECT_NE(display(nested(kMaxQueryNesting, "f:(", ")")), "ERR");
  EXPECT_EQ(display(nested(kMaxQueryNesting + 1, "f:(", ")")), "ERR");
  // Far past the limit, and unbalanced: fails without exhausting the stack or the clock.
  EXPECT_EQ(display(std::string(200000, '(')), "ERR");
  // This text is balanced, but each level has a word before its group. A parser that retried the
  // inner group after a failed alternative would multiply its work at every level.
  EXPECT_EQ(display(nested(100000, "(a ", ")")), "ERR");
}

// Every proper prefix of a text whose last character closes something must fail or give another
// tree; none may crash, and the whole text parses.
TEST(QueryGrammarTest, EveryPrefixParsesOrFailsCleanly) {
  const std::string texts[] = {"title:(a OR \"b c\"~2) AND -size:[1 TO 5} id: IN [1 2] /x.*/^2 f:*",
                               "a AND (b OR NOT c) +\"d e\"* 'f\\'g'"};
  for (const auto& text : texts) {
    ASSERT_TRUE(parse_query_grammar(text)) << text;
    // The outcome is discarded, since a prefix may well be valid; getting through the loop is the
    // check. Cuts run from the empty text to one character short of the whole, which the assertion
    // above covers.
    for (std::size_t cut = 0; cut < text.size(); ++cut) (void)parse_query_grammar(text.substr(0, cut));
  }
}

TEST(QueryGrammarTest, EqualTreesHashAlike) {
  const auto a = parse_query_grammar("x:(a b^2) \"c d\"~1");
  // Differs from the first text only in extra blanks and in writing the boost as 2.0, neither of
  // which may reach the tree.
  const auto b = parse_query_grammar("x:(a  b^2.0)  \"c d\"~1");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(hash_query_node(*a), hash_query_node(*b));
  // Shows that equality looks at the boost inside a group; a comparison that ignored it would pass
  // the checks above.
  EXPECT_NE(*a, *parse_query_grammar("x:(a b^3) \"c d\"~1"));
}

TEST(QueryGrammarTest, DefaultFieldReachesLeavesWithoutOne) {
  const auto node = parse_query_grammar("a f:b * f:* (c^2)");
  ASSERT_TRUE(node);
  // Leaves that name a field keep it. The bare star, which means all documents when parsed, turns
  // into an exists check on "g", and the boost stays around the leaf that receives the field.
  EXPECT_EQ(query_node_display(apply_default_field(*node, "g")),
            "(g:\"a\" f:\"b\" g:EXISTS f:EXISTS g:\"c\"^2)");
}

}  // namespace
}  // namespace textrix
