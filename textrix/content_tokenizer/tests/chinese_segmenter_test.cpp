#include "textrix/content_tokenizer/chinese_segmenter.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"

namespace textrix::content_tokenizer {
namespace {

namespace fs = std::filesystem;

const ChineseSegmenter* shared_or_skip() {
  auto s = ChineseSegmenter::shared();
  return s ? *s : nullptr;
}

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 65536> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  if (pclose(pipe) != 0) out.clear();
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string words_text(const std::vector<SegmenterWord>& words) {
  std::string s;
  for (const auto& w : words) s += "[" + std::string(w.text) + "]";
  return s;
}

// The reference segmenter's fine-grained output on the corpus, run live, must equal ours word
// for word (with joined ASCII words cut the reference way).
TEST(ChineseSegmenterTest, MatchesReferenceSearchModeOnMixedCorpus) {
  const ChineseSegmenter* seg = shared_or_skip();
  if (seg == nullptr) GTEST_SKIP() << "segmenter data not installed";
  const std::string dir = CONTENT_TOKENIZER_TEST_DIR;
  const std::string oracle = run_command("/usr/bin/python3 " + dir + "/search_mode_oracle.py " + dir +
                                         "/mixed_corpus.txt 2>/dev/null");
  if (oracle.empty()) GTEST_SKIP() << "reference segmenter not available";

  std::ifstream in(dir + "/mixed_corpus.txt", std::ios::binary);
  const std::string corpus((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto lines = split_lines(corpus);
  const auto expected_lines = split_lines(oracle);
  ASSERT_GE(expected_lines.size(), lines.size());

  SegmenterOptions options;
  options.keep_joined_ascii = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("corpus line " + std::to_string(i + 1) + ": " + lines[i]);
    const auto expected = nlohmann::json::parse(expected_lines[i]);
    std::vector<SegmenterWord> words;
    seg->cut(lines[i], options, words);
    std::string want;
    for (const auto& e : expected) want += "[" + e[0].get<std::string>() + "]";
    ASSERT_EQ(words_text(words), want);
    for (std::size_t k = 0; k < words.size(); ++k) {
      EXPECT_EQ(words[k].char_start, expected[k][1].get<std::size_t>()) << k;
      EXPECT_EQ(words[k].char_end, expected[k][2].get<std::size_t>()) << k;
      EXPECT_EQ(lines[i].substr(words[k].byte_start, words[k].byte_end - words[k].byte_start), words[k].text);
    }
  }
}

// Seeded random lines of dictionary words, unknown characters, ASCII and punctuation, checked
// against the reference the same way; they reach corners a hand-written corpus misses.
TEST(ChineseSegmenterTest, MatchesReferenceOnRandomText) {
  const ChineseSegmenter* seg = shared_or_skip();
  if (seg == nullptr) GTEST_SKIP() << "segmenter data not installed";
  const unsigned seed = 1217;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::vector<std::string> dict_words;
  {
    std::ifstream in(std::string(ChineseSegmenter::kDefaultDataDir) + "/dict.txt");
    std::string line;
    while (std::getline(in, line))
      if (rng() % 50 == 0) dict_words.push_back(line.substr(0, line.find(' ')));
  }
  ASSERT_FALSE(dict_words.empty());
  // No line feed inside a line: the reference reads one line per text (a CR LF pair is covered
  // by PositionsCountCharactersAndBytes).
  const std::vector<std::string> others = {
      "，",  "。",    "！",     "“",          "”",      "《",     "》", " ", "\t", "\u3000", "\r",
      "abc", "Linux", "x86_64", "3.14",       "50%",    "-",      ".",  "_", "#",  "&",      "+",
      "C++", "c#",    "AT&T",   "2024-01-02", "v1.2.3", "e-mail", "ı",  "é", "😀",  "ア"};
  auto random_han = [&] {
    const char32_t c = 0x4E00 + rng() % (0x9FD5 - 0x4E00 + 1);
    std::string out;
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    std::string line;
    const int pieces = 1 + static_cast<int>(rng() % 25);
    for (int k = 0; k < pieces; ++k) {
      const unsigned pick = rng() % 10;
      if (pick < 5)
        line += dict_words[rng() % dict_words.size()];
      else if (pick < 8)
        line += random_han();
      else
        line += others[rng() % others.size()];
    }
    lines.push_back(line);
  }
  const vandrelle::base::testing::TempDir temp("segmenter-random-");
  const fs::path file = temp / "random.txt";
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < lines.size(); ++i) out << lines[i] << (i + 1 < lines.size() ? "\n" : "");
  }
  const std::string dir = CONTENT_TOKENIZER_TEST_DIR;
  const std::string oracle =
      run_command("/usr/bin/python3 " + dir + "/search_mode_oracle.py " + file.string() + " 2>/dev/null");
  if (oracle.empty()) GTEST_SKIP() << "reference segmenter not available";
  const auto expected_lines = split_lines(oracle);
  ASSERT_GE(expected_lines.size(), lines.size());
  SegmenterOptions options;
  options.keep_joined_ascii = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto expected = nlohmann::json::parse(expected_lines[i]);
    std::vector<SegmenterWord> words;
    seg->cut(lines[i], options, words);
    std::string want;
    for (const auto& e : expected)
      want += "[" + e[0].get<std::string>() + "]" + std::to_string(e[1].get<std::size_t>());
    std::string got;
    for (const auto& w : words) got += "[" + std::string(w.text) + "]" + std::to_string(w.char_start);
    ASSERT_EQ(got, want) << "random line " << i << ": " << lines[i];
  }
}

TEST(ChineseSegmenterTest, KeepsJoinedAsciiWordsWithTheirLetterParts) {
  const ChineseSegmenter* seg = shared_or_skip();
  if (seg == nullptr) GTEST_SKIP() << "segmenter data not installed";
  struct Case {
    std::string text;
    std::string words;
  };
  const Case cases[] = {
      {"2024-01-02", "[2024-01-02]"},
      {"版本v1.2.3。", "[版本][v1][v1.2.3][。]"},
      {"见report_final-v2.pdf", "[见][report][final][v2][pdf][report_final-v2.pdf]"},
      // A full stop after the word is not part of it.
      {"in 3.5.", "[in][ ][3.5][.]"},
      // Doubled joiners: no joined word, cut as usual.
      {"a--b", "[a][--][b]"},
      {"a-b", "[a-b]"},
  };
  for (const auto& c : cases) {
    std::vector<SegmenterWord> words;
    seg->cut(c.text, SegmenterOptions{}, words);
    EXPECT_EQ(words_text(words), c.words) << c.text;
  }
}

TEST(ChineseSegmenterTest, PositionsCountCharactersAndBytes) {
  const ChineseSegmenter* seg = shared_or_skip();
  if (seg == nullptr) GTEST_SKIP() << "segmenter data not installed";
  std::vector<SegmenterWord> words;
  seg->cut("é北京\r\n", SegmenterOptions{}, words);
  ASSERT_EQ(words_text(words), "[é][北京][\r\n]");
  EXPECT_EQ(words[1].char_start, 1u);
  EXPECT_EQ(words[1].char_end, 3u);
  EXPECT_EQ(words[1].byte_start, 2u);
  EXPECT_EQ(words[1].byte_end, 8u);
  EXPECT_EQ(words[2].char_start, 3u);
  EXPECT_EQ(words[2].char_end, 5u);

  // Invalid UTF-8 bytes are single characters of their own and never lost.
  words.clear();
  const std::string bad = "a\xff\xfe北";
  seg->cut(bad, SegmenterOptions{}, words);
  std::size_t covered = 0;
  for (const auto& w : words) covered += w.text.size();
  EXPECT_EQ(covered, bad.size());
}

// What a text without Han characters can meet of the word list are its few words without one
// ("C++", "AT&T"), against the whole list's total: an opened segmenter cuts such texts as the
// loaded one does, word for word, without loading the rest; the first Han character loads it.
TEST(ChineseSegmenterTest, OpenedCutsAsLoadedAndLoadsTheListOnTheFirstHanText) {
  const fs::path data(ChineseSegmenter::kDefaultDataDir);
  auto loaded = ChineseSegmenter::load(data);
  if (!loaded) GTEST_SKIP() << "segmenter data not installed";
  auto opened = ChineseSegmenter::open(data);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE((*loaded)->whole_list_loaded());
  EXPECT_FALSE((*opened)->whole_list_loaded());
  EXPECT_LT((*opened)->memory_bytes(), (*loaded)->memory_bytes() / 100);

  SegmenterOptions plain;
  plain.search = false;
  SegmenterOptions no_model;
  no_model.hmm = false;
  SegmenterOptions split_joined;
  split_joined.keep_joined_ascii = false;
  const SegmenterOptions options[] = {SegmenterOptions{}, plain, no_model, split_joined};
  const auto same_cut = [&](std::string_view text) {
    for (const SegmenterOptions& o : options) {
      std::vector<SegmenterWord> want;
      std::vector<SegmenterWord> got;
      (*loaded)->cut(text, o, want);
      (*opened)->cut(text, o, got);
      ASSERT_EQ(words_text(got), words_text(want)) << text;
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].char_start, want[i].char_start) << text;
        EXPECT_EQ(got[i].byte_start, want[i].byte_start) << text;
        EXPECT_EQ(got[i].sub, want[i].sub) << text;
      }
    }
  };
  const std::string han_free[] = {
      "C++ and c# at AT&T, c++17 and C#8; ATT&T a++b",
      "en_US.UTF-8 v1.2.3 2024-01-02 50% 3.14% foo_bar-baz. .x. a--b",
      "Grüße, Ελληνικά, русский, かな カナ ｶﾅ 한국어 ภาษาไทย",
      "punctuation ，。、「」 and 〇 and U+9FD6 \xe9\xbf\x96 beside U+4DFF \xe4\xb7\xbf",
      "line\r\nbreaks\n\ttabs \xff\xfe invalid \xe4\xb8 cut short",
  };
  for (const std::string& text : han_free) same_cut(text);
  // Random texts of the characters that a block is made of, and a few that end one.
  const std::u32string alphabet = U"aAzZ09+#&._%-CT @,\r\nü";
  std::mt19937 rng(96);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 24); i < n; ++i) {
      const char32_t c = alphabet[rng() % alphabet.size()];
      if (c < 0x80) {
        text.push_back(static_cast<char>(c));
      } else {
        text += "\xc3\xbc";
      }
      if (rng() % 5 == 0) text += std::array<const char*, 5>{"C++", "c#", "AT&T", "++", "T&"}[rng() % 5];
    }
    same_cut(text);
  }
  EXPECT_EQ((*opened)->word_frequency("C++"), (*loaded)->word_frequency("C++"));
  EXPECT_GT((*opened)->word_frequency("AT&T"), 0u);
  EXPECT_FALSE((*opened)->whole_list_loaded());

  same_cut("我来到北京清华大学, C++ 程序员");
  EXPECT_TRUE((*opened)->whole_list_loaded());
  same_cut("他来到了网易杭研大厦");
  EXPECT_EQ((*opened)->dictionary_size(), (*loaded)->dictionary_size());
}

class FixtureDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "finalseg");
    write("finalseg/prob_start.py", "P={'B': -0.26, 'E': -3.14e+100, 'M': -3.14e+100, 'S': -1.46}\n");
    write("finalseg/prob_trans.py",
          "P={'B': {'E': -0.51, 'M': -0.91},\n 'E': {'B': -0.58, 'S': -0.80},\n"
          " 'M': {'E': -0.33, 'M': -1.26},\n 'S': {'B': -0.72, 'S': -0.66}}\n");
    // 甲 likes to begin a word and 乙 to end one; 丙 stands alone.
    write("finalseg/prob_emit.py",
          "from __future__ import unicode_literals\nP={'B': {'\\u7532': -1.0, '\\u4e59': -9.0},\n"
          " 'E': {'\\u4e59': -1.0, '\\u7532': -9.0},\n 'M': {},\n 'S': {'\\u4e19': -0.5, '\\u7532': -9.0, "
          "'\\u4e59': -9.0}}\n");
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  const vandrelle::base::testing::TempDir temp_{"segmenter-fixture-"};
  const fs::path dir_ = temp_.path();
};

// With a word list of our own the route is checkable by hand: 北京大学 (frequency 100) beats
// 北京 + 大学 (10 each, so 100 > 10·10 / total), and the search mode adds the dictionary words
// inside it.
TEST_F(FixtureDataTest, TakesTheMostProbableRouteAndExpandsSearchWords) {
  write("dict.txt", "北京 10 ns\n大学 10 n\n北京大学 100 nt\n京大 1 j\n北 1 n\n");
  auto seg = ChineseSegmenter::load(dir_);
  ASSERT_TRUE(seg) << seg.error().message;
  std::vector<SegmenterWord> words;
  SegmenterOptions plain;
  plain.search = false;
  (*seg)->cut("北京大学", plain, words);
  EXPECT_EQ(words_text(words), "[北京大学]");
  words.clear();
  (*seg)->cut("北京大学", SegmenterOptions{}, words);
  EXPECT_EQ(words_text(words), "[北京][京大][大学][北京大学]");
  EXPECT_EQ((*seg)->word_frequency("京大"), 1u);
  EXPECT_EQ((*seg)->word_frequency("北京大"), 0u);  // a prefix, not a word
}

// Single characters the dictionary cannot join go to the model: 甲乙 becomes one word (B, E),
// 丙 stays single; without the model every character is its own word.
TEST_F(FixtureDataTest, ModelJoinsUnknownCharacters) {
  write("dict.txt", "北京 10 ns\n");
  auto seg = ChineseSegmenter::load(dir_);
  ASSERT_TRUE(seg) << seg.error().message;
  std::vector<SegmenterWord> words;
  (*seg)->cut("丙甲乙北京", SegmenterOptions{}, words);
  EXPECT_EQ(words_text(words), "[丙][甲乙][北京]");
  words.clear();
  SegmenterOptions no_model;
  no_model.hmm = false;
  (*seg)->cut("丙甲乙北京", no_model, words);
  EXPECT_EQ(words_text(words), "[丙][甲][乙][北京]");
}

TEST_F(FixtureDataTest, RefusesMissingOrBrokenData) {
  using Make = std::expected<std::unique_ptr<ChineseSegmenter>, SegmenterError> (*)(const fs::path&);
  // Opening checks the files as loading does, though it keeps only part of them.
  for (const Make make : {&ChineseSegmenter::load, &ChineseSegmenter::open}) {
    fs::remove(dir_ / "dict.txt");
    SetUp();
    auto missing = make(dir_);  // no dict.txt yet
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, SegmenterError::Code::MissingData);
    EXPECT_NE(missing.error().message.find("dict.txt"), std::string::npos);

    write("dict.txt", "北京 10\n\nC++ 3\n大学 lots\n");
    auto bad_freq = make(dir_);
    ASSERT_FALSE(bad_freq);
    EXPECT_EQ(bad_freq.error().code, SegmenterError::Code::CorruptData);
    EXPECT_EQ(bad_freq.error().message, "word list line 4 has an invalid frequency");

    write("dict.txt", "北京 10\n");
    write("finalseg/prob_trans.py", "P={'B': {'X': -0.5}}\n");
    auto bad_model = make(dir_);
    ASSERT_FALSE(bad_model);
    EXPECT_EQ(bad_model.error().message, "model table transitions does not parse");

    fs::remove(dir_ / "finalseg" / "prob_emit.py");
    auto no_model = make(dir_);
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error().code, SegmenterError::Code::MissingData);
  }
}

// Before the first Han character the words without one weigh against the whole list's total:
// against theirs alone ab + cd (1000 each) would beat abcd (10), against the Han word's million
// abcd wins. Threads that meet the first Han character together wait for the one load and cut alike.
TEST_F(FixtureDataTest, OpenedLoadsTheListOnceForConcurrentFirstHanTexts) {
  write("dict.txt", "北京 10 ns\nC++ 3\nab 1000\ncd 1000\nabcd 10\n大 1000000\n");
  auto seg = ChineseSegmenter::open(dir_);
  ASSERT_TRUE(seg) << seg.error().message;
  SegmenterOptions plain;
  plain.search = false;
  std::vector<SegmenterWord> words;
  (*seg)->cut("abcd C++ c++", plain, words);
  EXPECT_EQ(words_text(words), "[abcd][ ][C++][ ][c][++]");
  EXPECT_FALSE((*seg)->whole_list_loaded());
  std::vector<std::string> cuts(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    threads.emplace_back([&, i] {
      std::vector<SegmenterWord> mine;
      (*seg)->cut("丙甲乙北京C++", SegmenterOptions{}, mine);
      cuts[i] = words_text(mine);
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& cut : cuts) EXPECT_EQ(cut, "[丙][甲乙][北京][C++]");
  EXPECT_TRUE((*seg)->whole_list_loaded());
}

// Files gone by the first Han character: those characters are words of one character each, and
// texts without them are cut as before.
TEST_F(FixtureDataTest, OpenedWhoseFilesAreGoneCutsHanCharactersAlone) {
  write("dict.txt", "北京 10 ns\nC++ 3\n");
  auto seg = ChineseSegmenter::open(dir_);
  ASSERT_TRUE(seg) << seg.error().message;
  fs::remove(dir_ / "dict.txt");
  std::vector<SegmenterWord> words;
  (*seg)->cut("丙甲乙北京 C++", SegmenterOptions{}, words);
  EXPECT_EQ(words_text(words), "[丙][甲][乙][北][京][ ][C++]");
  EXPECT_FALSE((*seg)->whole_list_loaded());
  EXPECT_EQ((*seg)->word_frequency("C++"), 3u);
  EXPECT_EQ((*seg)->word_frequency("北京"), 0u);
}

TEST(ChineseSegmenterTest, SharedInstanceIsLoadedOnce) {
  std::vector<const ChineseSegmenter*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      auto s = ChineseSegmenter::shared();
      seen[i] = s ? *s : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace textrix::content_tokenizer
