/*
 * Checks the tokenizers through their visible output: most tests flatten a stream into one string
 * of texts, byte offsets and positions and compare it with a literal. The analyzers mostly come
 * out of a TokenizerManager, so its lookup, replacement and use from several threads are covered
 * along the way. The facet and pre-tokenized streams and the lower-casing function are driven
 * directly.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "textrix/src/schema/schema_json.hpp"
#include "textrix/src/tokenizer/builtin_analyzers.hpp"
#include "textrix/src/tokenizer/facet_token_stream.hpp"
#include "textrix/src/tokenizer/field_analyzers.hpp"
#include "textrix/src/tokenizer/lowercase.hpp"
#include "textrix/src/tokenizer/pre_tokenized_stream.hpp"
#include "textrix/src/tokenizer/tokenizer_manager.hpp"

namespace textrix {
namespace {

// "text@from-to#position" per token.
std::string run(Analyzer& analyzer, std::string_view text) {
  // The stream lives only inside this function, so the analyzer is free for another run once it
  // returns. Each token ends with a space, and a text without tokens gives an empty string.
  std::string out;
  auto stream = analyzer.token_stream(text);
  stream->process([&](const Token& t) {
    out += t.text + "@" + std::to_string(t.offset_from) + "-" + std::to_string(t.offset_to) + "#" +
           std::to_string(t.position) + " ";
  });
  return out;
}

TEST(BuiltinAnalyzersTest, CutAsSpecifiedPerAnalyzer) {
  struct Case {
    std::string analyzer;
    std::string text;
    std::string tokens;
  };
  // The two lengths sit on either side of kDefaultTokenLengthLimit: 40 bytes are dropped, 39 are
  // kept.
  const std::string forty(40, 'a');
  const std::string thirty_nine(39, 'b');
  // Offsets refer to the source text, not to the token's text: "İ" covers bytes 0 to 2 although
  // its lower-cased token is 3 bytes long.
  const Case cases[] = {
      {"default", "Hello, World 42", "hello@0-5#0 world@7-12#1 42@13-15#2 "},
      // A dropped long token still uses up its position.
      {"default", forty + " ok", "ok@41-43#1 "},
      {"default", thirty_nine, thirty_nine + "@0-39#0 "},
      // Offsets count bytes; the non-ASCII word is lower-cased through the buffer.
      {"default", "ÉCOLE", "école@0-6#0 "},
      {"default", "ΣΑΣ", "σασ@0-6#0 "},
      {"default", "İ", "i\xCC\x87@0-2#0 "},
      {"default", "東京タワー٣ x", "東京タワー٣@0-17#0 x@18-19#1 "},
      {"default", " ,;- ", ""},
      // Runs that start in ASCII and go on past it, or the reverse, are lower-cased whole.
      {"default", "CaféS ÉcoleS", "cafés@0-6#0 écoles@7-14#1 "},
      // A byte that is not UTF-8 ends a run like punctuation does.
      {"default",
       "Ab\xFF"
       "Cd",
       "ab@0-2#0 cd@3-5#1 "},
      {"whitespace", "a\tb c\vd", "a@0-1#0 b@2-3#1 c\vd@4-7#2 "},
      {"whitespace", "\r\n\f \t", ""},
      {"whitespace", "x\u3000y", "x\u3000y@0-5#0 "},
      {"raw", "", "@0-0#0 "},
      {"raw", "Mixed Case", "Mixed Case@0-10#0 "},
  };
  TokenizerManager manager = default_tokenizer_manager();
  for (const auto& c : cases) {
    auto analyzer = manager.get(c.analyzer);
    ASSERT_NE(analyzer, nullptr) << c.analyzer;
    EXPECT_EQ(run(*analyzer, c.text), c.tokens) << c.analyzer << " on " << c.text;
    // The analyzer's reusable state is reset by every stream.
    EXPECT_EQ(run(*analyzer, c.text), c.tokens) << c.analyzer << " reused on " << c.text;
  }
}

TEST(TokenizerManagerTest, CopiesAreIndependentOfLaterRegistrations) {
  TokenizerManager manager = default_tokenizer_manager();
  // A copied manager refers to the same registrations, so what is registered through this handle
  // shows up in `manager` as well.
  TokenizerManager shared_handle = manager;
  // An unknown name gives null rather than an error.
  EXPECT_EQ(manager.get("vdzh2_lowercase"), nullptr);
  // Fetched before the replacement below, so that it can show that an analyzer already handed out
  // is unaffected.
  auto before = manager.get("default");
  shared_handle.register_analyzer("default", make_raw_analyzer());
  // The copy handed out before keeps working as "default"; new copies are raw.
  EXPECT_EQ(run(*before, "A B"), "a@0-1#0 b@2-3#1 ");
  EXPECT_EQ(run(*manager.get("default"), "A B"), "A B@0-3#0 ");
}

// Lookups and registrations from several threads at once: every lookup sees a whole analyzer.
TEST(TokenizerManagerTest, SharedAcrossThreads) {
  TokenizerManager manager = default_tokenizer_manager();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto a = manager.get("swapped");
        // Readers may start before the first registration, so null is a normal answer here. The
        // loop then checks `stop` again.
        if (!a) continue;
        // Each reader runs the copy it was given, so no token or buffer is used by two threads.
        const std::string out = run(*a, "Ab");
        // "ab" comes from the default analyzer and "Ab" from the raw one; anything else counts as
        // bad. Failures are counted here and asserted once after the threads have ended.
        if (out != "ab@0-2#0 " && out != "Ab@0-2#0 ") ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i)
    manager.register_analyzer("swapped", i % 2 == 0 ? make_default_analyzer() : make_raw_analyzer());
  stop = true;
  // The readers hold references to locals of this test, so they must finish before it returns.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(FieldAnalyzersTest, NamesComeFromIndexingOptions) {
  // The three fields cover a registered name, no tokenizer at all, and a name that is not
  // registered yet.
  auto schema = read_schema_json(R"([
    {"name":"title","type":"text","options":{"indexing":{"tokenizer":"whitespace"}}},
    {"name":"n","type":"u64","options":{"indexed":true,"stored":false}},
    {"name":"body","type":"text","options":{"indexing":{"tokenizer":"vdzh2_lowercase"}}}
  ])");
  ASSERT_TRUE(schema);
  TokenizerManager manager = default_tokenizer_manager();
  // "title" and "n" resolve; the lookup fails at the third field, so the error names "body".
  auto missing = analyzers_for_fields(*schema, manager);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Schema error: 'Error getting tokenizer for field: body'");

  manager.register_analyzer("vdzh2_lowercase", make_raw_analyzer());
  auto ok = analyzers_for_fields(*schema, manager);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ(run(*(*ok)[0], "A B"), "A@0-1#0 B@2-3#1 ");
  // The u64 field names no tokenizer and gets "default", which shows in the lower-cased output.
  EXPECT_EQ(run(*(*ok)[1], "A B"), "a@0-1#0 b@2-3#1 ");

  // Without "default" a field that is not an indexed text field cannot get an analyzer.
  TokenizerManager bare;
  bare.register_analyzer("whitespace", make_whitespace_analyzer());
  bare.register_analyzer("vdzh2_lowercase", make_raw_analyzer());
  // "title" resolves first, then "n" asks for the absent default, so the error names "n" although
  // "body" could be resolved.
  EXPECT_EQ(analyzers_for_fields(*schema, bare).error().text(), "Error getting tokenizer for field: n");
}

TEST(FacetTokenStreamTest, YieldsEveryAncestor) {
  struct Case {
    std::string path;
    std::vector<std::string> tokens;
  };
  // The explicit lengths keep the zero bytes in the strings. A trailing separator yields one more
  // token, "a" plus the zero byte, while a leading one yields no token of its own: "\0x" follows
  // the root in one step.
  const Case cases[] = {
      {"", {""}},
      {std::string("a\0b", 3), {"", "a", std::string("a\0b", 3)}},
      {std::string("a\0", 2), {"", "a", std::string("a\0", 2)}},
      {std::string("\0x", 2), {"", std::string("\0x", 2)}},
  };
  for (const auto& c : cases) {
    FacetTokenStream stream(c.path);
    std::vector<std::string> got;
    stream.process([&](const Token& t) {
      EXPECT_EQ(t.position, 0u);
      got.push_back(t.text);
    });
    EXPECT_EQ(got, c.tokens);
  }
}

TEST(PreTokenizedStreamTest, HandsOutStoredTokensInOrder) {
  std::vector<Token> tokens(2);
  tokens[0].text = "x";
  // Positions 3 and 9 leave gaps on purpose: the stream must pass on stored positions, not number
  // the tokens itself.
  tokens[0].position = 3;
  tokens[1].text = "y";
  tokens[1].position = 9;
  PreTokenizedStream stream(tokens);
  // The death test runs the statement in a child process, so the stream here is still unstarted
  // afterwards. The message is matched as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(stream.token(), "TokenStream not initialized. You should call advance\\(\\) at least once.");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token(), tokens[0]);
  ASSERT_NE(stream.next(), nullptr);
  EXPECT_EQ(stream.token().position, 9u);
  EXPECT_FALSE(stream.advance());
  // A second call past the end must give the same answer as the first.
  EXPECT_FALSE(stream.advance());
}

TEST(LowercaseTest, MapsEachCharacterOnItsOwn) {
  // The old content must vanish, as the function clears the buffer before it appends.
  std::string buffer = "stale";
  lowercase_text_into("ΟΔΟΣ Straße", buffer);
  EXPECT_EQ(buffer, "οδοσ straße");  // no final sigma: no context
  // The text has only 16 bytes, so this checks the minimum of 50 and not room made for the text.
  EXPECT_GE(buffer.capacity(), 50u);
  // The literal is split because "B" is a hex digit and would otherwise be read as part of the
  // \xff escape.
  lowercase_text_into(
      "a\xff"
      "B",
      buffer);
  EXPECT_EQ(buffer,
            "a\xff"
            "b");
}

}  // namespace
}  // namespace textrix
