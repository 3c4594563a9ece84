// The PDF walker on hand-written operator cases, and both PDF readers against an independent
// reader (pdftotext) and against the words cairo drew.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/extract/extract.hpp"
#include "core/extract/tests/fixtures.hpp"
#include "core/extract/text_decode.hpp"

namespace vandrelle::extract {
namespace {

using testing::PdfForm;

std::string walk(const std::vector<std::string>& pages, const std::vector<PdfForm>& forms = {}) {
  base::testing::TempDir dir("vandrelle-extract-");
  const auto path = dir / "doc.pdf";
  testing::write_pdf(path, pages, forms);
  // No recogniser is passed, so pictures leave no trace in the result.
  auto text = extract_pdf_text(path.string());
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  // The marker lets the caller's comparison run and fail as well, instead of reading a value that
  // is not there.
  return text ? *text : "<error>";
}

// Selects the font before the body, because strings shown without one are dropped.
std::string bt(std::string_view body) { return "BT /F1 12 Tf " + std::string(body) + " ET"; }

TEST(PdfWalkTest, OperatorCases) {
  // `want` is the whole output, with a line feed after each line. Many cases put a second string
  // further right on the baseline where the first should land; if the operator under test is
  // handled wrongly, the two no longer share a line.
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    std::vector<PdfForm> forms;
    std::string want;
  };
  // Some numbers behind the results. Line grouping: with baselines 700, 698 and 696, C is only 2
  // from B but 4 from A, the first item, so it starts a new line. TD: "0 -14 TD" goes from 700 to
  // 686 and sets the leading to 14, so T* reaches 672, where c2 stands. TL: 700 less 16 is 684.
  // Form: its matrix lowers 700 by 100 to 600, level with the page's own text. The self-painting
  // form moves down 20 at each level, so every repeat gets its own line.
  const std::vector<Case> cases = {
      {"TJ integer gap below -100 is a space",
       {bt("72 700 Td [(Hello) -250 (World)] TJ")},
       {},
       "Hello World\n"},
      {"TJ -100 itself is no space", {bt("72 700 Td [(Hello) -100 (World)] TJ")}, {}, "HelloWorld\n"},
      {"TJ real gap below -100 is a space too",
       {bt("72 700 Td [(Hello) -250.5 (World)] TJ")},
       {},
       "Hello World\n"},
      {"baselines 1.5 apart share a line, left first",
       {bt("1 0 0 1 300 700 Tm (right) Tj 1 0 0 1 100 698.5 Tm (left) Tj")},
       {},
       "left right\n"},
      {"baselines 3.1 apart are two lines, higher first",
       {bt("1 0 0 1 300 700 Tm (upper) Tj 1 0 0 1 100 696.9 Tm (lower) Tj")},
       {},
       "upper\nlower\n"},
      {"a line group is measured from its first item",
       {bt("1 0 0 1 72 700 Tm (A) Tj 1 0 0 1 200 698 Tm (B) Tj 1 0 0 1 72 696 Tm (C) Tj")},
       {},
       "A B\nC\n"},
      {"strings shown without a move join in stream order",
       {bt("72 700 Td (Hel) Tj (lo) Tj")},
       {},
       "Hello\n"},
      {"Tm replaces both matrices, Td moves from the line start",
       {bt("1 0 0 1 72 700 Tm (One) Tj 0 -12 Td (Two) Tj") + bt("1 0 0 1 300 688 Tm (Beside) Tj")},
       {},
       "One\nTwo Beside\n"},
      {"TD sets the leading that T* uses",
       {bt("72 700 Td 0 -14 TD (b) Tj T* (c) Tj") + bt("1 0 0 1 300 672 Tm (c2) Tj")},
       {},
       "b\nc c2\n"},
      {"TL sets the leading",
       {bt("16 TL 72 700 Td T* (d) Tj") + bt("1 0 0 1 300 684 Tm (d2) Tj")},
       {},
       "d d2\n"},
      {"apostrophe moves to the next line first",
       {bt("14 TL 72 700 Td (x) Tj (y) '") + bt("1 0 0 1 300 686 Tm (y2) Tj")},
       {},
       "x\ny y2\n"},
      {"cm moves text, q/Q restore it",
       {"q 1 0 0 1 0 -100 cm " + bt("72 700 Td (moved) Tj") + " Q " + bt("1 0 0 1 300 600 Tm (beside) Tj") +
        " " + bt("1 0 0 1 72 700 Tm (top) Tj")},
       {},
       "top\nmoved beside\n"},
      {"Q without q leaves the matrix",
       {"Q Q " + bt("72 700 Td (A) Tj") + bt("1 0 0 1 300 699 Tm (B) Tj")},
       {},
       "A B\n"},
      {"text before any Tf is dropped", {"BT 72 700 Td (lost) Tj /F1 12 Tf (kept) Tj ET"}, {}, "kept\n"},
      {"a form is entered with its matrix",
       {bt("1 0 0 1 300 600 Tm (page) Tj") + " /Fm0 Do"},
       {PdfForm{bt("72 700 Td (inform) Tj"), "[1 0 0 1 0 -100]"}},
       "inform page\n"},
      {"a form that paints itself stops at the nesting cap",
       {"/Fm0 Do"},
       {PdfForm{bt("72 700 Td (loop) Tj") + " /Fm0 Do", "[1 0 0 1 0 -20]"}},
       "loop\nloop\nloop\nloop\nloop\nloop\nloop\nloop\nloop\nloop\nloop\nloop\nloop\nloop\nloop\nloop\n"},
      {"a Do of a missing picture costs only itself",
       {bt("72 700 Td (a) Tj") + " /Im7 Do " + bt("72 600 Td (b) Tj")},
       {},
       "a\nb\n"},
      {"an empty first page is a lone line feed", {"", ""}, {}, "\n"},
      {"an empty middle page adds nothing",
       {bt("72 700 Td (p1) Tj"), "", bt("72 700 Td (p3) Tj")},
       {},
       "p1\np3\n"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
  for (const Case& c : cases) EXPECT_EQ(walk(c.pages, c.forms), c.want) << c.name;
}

// Pictures take their place among the lines: the anchor is the painted square's left edge,
// halfway up; one picture painted twice on a page is recognised once.
TEST(PdfWalkTest, PicturesArePlacedWhereTheyArePainted) {
  base::testing::TempDir dir("vandrelle-extract-");
  const auto path = dir / "pictures.pdf";
  // On page 1 the first picture covers y 600 to 650, so its anchor is (72, 625), between the text
  // at 700 and 560. The later pair shares the anchor (300, 305), below both lines. With no forms,
  // the images are objects 4 and 5, the numbers seen in the keys.
  testing::write_pdf(path,
                     {bt("1 0 0 1 72 700 Tm (above) Tj") + " q 100 0 0 50 72 600 cm /Im0 Do Q " +
                          bt("1 0 0 1 72 560 Tm (below) Tj") + " q 10 0 0 10 300 300 cm /Im0 Do /Im1 Do Q",
                      "q 20 0 0 20 72 700 cm /Im0 Do Q"},
                     {}, {testing::grey_image(4, 2, 0x80), testing::grey_image(2, 2, 0xFF)});
  std::vector<std::string> seen;
  const PictureRecognizer recognize = [&](const Picture& p) -> std::expected<std::string, Error> {
    // Recorded before the outcome is decided, so a call that fails is listed too.
    seen.push_back(fmt::format("{} {}x{}x{} {}", p.key, p.width, p.height, p.components, p.pixels.size()));
    // Only the second image is filled with 0xFF, so this picks it out as the one that fails.
    if (p.pixels.starts_with("\xFF")) return std::unexpected(Error{"no text found"});
    return "picture " + p.key;
  };
  std::vector<std::string> logged;
  // The hook writes into a local vector, so it must be removed before that vector goes out of
  // scope.
  base::set_log_hook([&](const base::LogLine& line) { logged.emplace_back(line.text); },
                     base::LogLevel::debug);
  auto text = extract_pdf_text(path.string(), recognize);
  // Comes before the ASSERT, which returns from the test on failure and would otherwise leave the
  // hook installed.
  base::reset_log_hook();
  ASSERT_TRUE(text.has_value());
  // The second paint of Im0 reuses the first result, the failed Im1 adds no line, and page 2's
  // picture follows the last line of page 1.
  EXPECT_EQ(*text, "above\npicture pdf:1:4:0\nbelow\npicture pdf:1:4:0\npicture pdf:2:4:0\n");
  // Page 1 paints Im0 twice (recognised once) and Im1 (recognition fails); page 2 paints Im0
  // again under a key of its own.
  EXPECT_EQ(seen, (std::vector<std::string>{"pdf:1:4:0 4x2x1 8", "pdf:1:5:0 2x2x1 4", "pdf:2:4:0 4x2x1 8"}));
  // Matches on a part of the line, so the rest of a message may vary.
  const auto has = [&](std::string_view part) {
    return std::ranges::any_of(logged,
                               [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("Embedded PDF image OCR failed for pdf:1:5:0: no text found"));
  // Three images, not four paints: the number matches the recogniser calls, including the one that
  // failed.
  EXPECT_TRUE(has("pages=2, images=3, chars="));
  // Without an engine the pictures are not touched at all.
  EXPECT_EQ(extract_pdf_text(path.string()).value(), "above\nbelow\n");
}

TEST(PdfWalkTest, TextWithoutFontIsReportedPerString) {
  std::vector<std::string> lines;
  base::set_log_hook([&](const base::LogLine& line) { lines.emplace_back(line.text); },
                     base::LogLevel::debug);
  // The first Tj comes before any Tf, so it has no font to decode with; the second shows that the
  // walk goes on after it.
  const std::string text = walk({"BT 72 700 Td (lost) Tj /F1 12 Tf (kept) Tj ET"});
  base::reset_log_hook();
  EXPECT_EQ(text, "kept\n");
  // Compares the whole message, including the page number, which counts from 1.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Could not decode PDF text on page 1"), lines.end());
}

// The direct reader reports an error, while the dispatch by handler name turns the same failure
// into an empty string, and does so for a file that does not exist as well.
TEST(PdfTest, UnreadableDocumentIsAnErrorAndEmptyThroughTheDispatch) {
  base::testing::TempDir dir("vandrelle-extract-");
  testing::write_file(dir / "bad.pdf", "not a pdf at all");
  EXPECT_FALSE(extract_pdf_text((dir / "bad.pdf").string()).has_value());
  EXPECT_EQ(extract_office_text((dir / "bad.pdf").string(), "pdf_handler"), "");
  EXPECT_EQ(extract_office_text((dir / "missing.pdf").string(), "pdf_handler"), "");
}

// The middle page's Contents points at the catalog instead of a stream. Words are compared rather
// than the exact text, so the white space this reader puts between pages does not matter.
TEST(PdfTest, PageHandlerKeepsTheOtherPagesAroundABrokenOne) {
  base::testing::TempDir dir("vandrelle-extract-");
  const auto path = dir / "three.pdf";
  testing::write_pdf(path, {bt("72 700 Td (first) Tj"), "BROKEN", bt("72 700 Td (third) Tj")});
  const std::string text = extract_office_text(path.string(), "pdf_handler");
  EXPECT_EQ(testing::words_of(text), (std::vector<std::string>{"first", "third"})) << text;
}

// What a command prints on standard output.
std::string output_of(const std::string& command) {
  // pclose is the deleter, so it runs on every return and waits for the command; a null pipe is
  // never passed to it. The exit status is dropped, so a command that fails or is not installed
  // shows up only as missing output, which callers have to check for.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, got);
  return out;
}

// Runs pdftotext (poppler), an independent reader, and returns what it prints.
std::string pdftotext(const std::filesystem::path& pdf, const char* options = "") {
  // The quotes keep a path with spaces as one shell argument, and the final "-" sends the text to
  // standard output.
  return output_of(std::string("pdftotext -q -enc UTF-8 ") + options + " '" + pdf.string() + "' -");
}

TEST(PdfTest, HyphensAtLineEndsJoinOnlyLowerCaseHalves) {
  struct Case {
    std::string text, want;
  };
  // A break is joined only between lower-case letters, Grü-\nße included, and white space around
  // the break goes with the hyphen. Soft hyphens and U+2010 count as hyphens too. A capital or a
  // digit beside the break, a blank line after it, a hyphen with no letter before it, or nothing
  // after it leaves the text as it was. In "a-\nb-\nc" the b ends one join and begins the next.
  const Case cases[] = {
      {"the manip-\nulation of", "the manipulation of"},
      {"manip- \r\n    ulation", "manipulation"},
      {"Grü-\nße aus", "Grüße aus"},
      {"soft\u00AD\nhyphen, hard\u2010\nhyphen", "softhyphen, hardhyphen"},
      {"a-\nb-\nc", "abc"},
      {"Jean-\nPierre", "Jean-\nPierre"},
      {"2024-\n05", "2024-\n05"},
      {"ends with a-\n", "ends with a-\n"},
      {"para-\n\nnext", "para-\n\nnext"},
      {"- \nlist", "- \nlist"},
      {"one line-", "one line-"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The function edits its argument in place, so it gets a copy and the case text stays
    // available for the failure message.
    std::string text = c.text;
    join_hyphenated_line_ends(text);
    EXPECT_EQ(text, c.want) << c.text;
  }
}

// A paragraph typeset in a narrow measure with hyphenation on: every word the typesetter broke at
// a line end (pdftotext's raw lines show where) comes back whole from both PDF readers.
TEST(PdfTest, TypesetHyphenatedWordsComeBackWhole) {
  base::testing::TempDir dir("vandrelle-extract-");
  const std::string paragraph =
      "The manipulation of configuration information requires considerable understanding of "
      "international documentation standards and administrative responsibilities. Comprehensive "
      "implementation demonstrates extraordinary interoperability between heterogeneous environments, "
      "notwithstanding occasional incompatibilities encountered during synchronization. ";
  // Sets a line length of 2.4 inches, narrow enough for long words to break often, turns
  // hyphenation on and starts a paragraph.
  std::string source = ".nr LL 2.4i\n.hy 1\n.PP\n";
  // The paragraph ends in a space, so the copies do not run together; repeating it gives more line
  // ends to check.
  for (int i = 0; i < 4; ++i) source += paragraph;
  testing::write_file(dir / "doc.ms", source + "\n");
  const auto pdf = dir / "doc.pdf";
  // Errors from groff are discarded here; if it fails, pdftotext finds no usable PDF and the
  // ASSERT below reports it.
  output_of("groff -ms -Tpdf '" + (dir / "doc.ms").string() + "' > '" + pdf.string() + "' 2>/dev/null");
  const std::string raw = pdftotext(pdf, "-raw");
  ASSERT_FALSE(raw.empty()) << "no PDF from groff; are groff and poppler-utils installed?";
  std::vector<std::string> broken;
  // Splits at line feeds and drops whatever follows the last one.
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl = raw.find('\n'); nl != std::string::npos; at = nl + 1, nl = raw.find('\n', at))
      out.push_back(raw.substr(at, nl - at));
    return out;
  }();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The length test comes first because the last condition reads the character before the
    // hyphen.
    if (line.size() < 2 || line.back() != '-' ||
        !std::islower(static_cast<unsigned char>(line[line.size() - 2])))
      continue;
    // Without a space, find_last_of returns npos, and adding one wraps to 0, so the whole line is
    // taken as the word.
    const std::size_t head = line.find_last_of(' ') + 1;
    const std::string& next = lines[i + 1];
    // For "the manip-" followed by "ulation of", head is 4 and the length 10 - 1 - 4 = 5, giving
    // "manip" + "ulation". If the next line has no space, full stop or comma, all of it is used.
    broken.push_back(line.substr(head, line.size() - 1 - head) + next.substr(0, next.find_first_of(" .,")));
  }
  // Guards against passing with nothing to check, should the typesetter break few words or none.
  ASSERT_GE(broken.size(), 10u) << raw;
  auto walked = extract_pdf_text(pdf.string());
  ASSERT_TRUE(walked.has_value());
  for (const std::string& text : {extract_office_text(pdf.string(), "pdf_handler"), *walked}) {
    // Trailing punctuation is stripped below because the expected words were cut before a full
    // stop or comma.
    std::vector<std::string> words = testing::words_of(text);
    for (std::string& w : words)
      while (!w.empty() && std::ispunct(static_cast<unsigned char>(w.back()))) w.pop_back();
    for (const std::string& word : broken)
      EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word << " in\n" << text;
    // Covers any break the word list missed: no line may still end in a hyphen.
    EXPECT_EQ(text.find("-\n"), std::string::npos) << text;
  }
}

// A manual nobody here wrote (TeX output with ligatures, justified lines, hyphenation and font
// changes inside lines): both readers give the words pdftotext gives, with no word left broken
// at a line end.
TEST(PdfOracleTest, DebianManualReadsAsPdftotextReadsIt) {
  const std::filesystem::path packed = "/usr/share/doc/fontconfig/fontconfig-user.pdf.gz";
  // A missing manual fails the test rather than skipping it.
  ASSERT_TRUE(std::filesystem::exists(packed)) << "is the fontconfig package installed?";
  base::testing::TempDir dir("vandrelle-extract-");
  const auto pdf = dir / "manual.pdf";
  output_of("gzip -dc '" + packed.string() + "' > '" + pdf.string() + "'");
  // Keeps runs of letters only, so digits, punctuation, hyphens and line breaks all separate
  // words, and differences in layout between the readers do not count.
  const auto letter_words = [](const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, which would otherwise never be pushed.
    for (char c : text + " ") {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        word.push_back(c);
      } else if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
    }
    return words;
  };
  const std::vector<std::string> oracle_words = letter_words(pdftotext(pdf));
  // An empty or cut-short reference would make the comparisons below meaningless, so its size is
  // checked first.
  ASSERT_GT(oracle_words.size(), 3000u);
  const std::set<std::string> oracle(oracle_words.begin(), oracle_words.end());
  auto walked = extract_pdf_text(pdf.string());
  ASSERT_TRUE(walked.has_value());
  for (const std::string& text : {extract_office_text(pdf.string(), "pdf_handler"), *walked}) {
    const std::vector<std::string> words = letter_words(text);
    std::size_t unknown = 0;
    // Looks up presence only, so word order and the number of repeats are not compared.
    for (const std::string& w : words) unknown += oracle.count(w) == 0 ? 1 : 0;
    // Catches lost text, which the count of unknown words cannot see: a reader that returned only
    // a few correct words would have none unknown.
    EXPECT_GT(words.size(), oracle_words.size() * 9 / 10);
    // Allows one unknown word in 200, so 4000 words may contain 20.
    EXPECT_LE(unknown, words.size() / 200) << unknown << " of " << words.size() << " words";
    std::string check = text;
    join_hyphenated_line_ends(check);
    // Joining again must change nothing, which shows that the reader has already joined every
    // break the rule covers.
    EXPECT_EQ(check, text);
  }
}

TEST(PdfOracleTest, CairoPdfsReadAsPdftotextReadsThemAndAsTheyWereDrawn) {
  const unsigned seed = 20261218;
  // The standard fixes the output of mt19937, and plain remainders are used instead of a
  // distribution, whose results may differ between libraries, so the documents are the same
  // everywhere.
  std::mt19937 random(seed);
  // Mixes plain ASCII with accented Latin, a Greek capital, digits and a one-letter word, so
  // decoding beyond ASCII is covered too.
  const std::vector<std::string> vocabulary = {"search", "desktop", "index", "réseau", "Überblick", "naïve",
                                               "42",     "x",       "quick", "brown",  "fox",       "jumps",
                                               "über",   "café",    "Ωmega", "lazy",   "dog",       "zebra"};
  base::testing::TempDir dir("vandrelle-extract-");
  for (int doc = 0; doc < 4; ++doc) {
    // One to three pages, each with one to twelve lines of one to seven words, so no page or line
    // is empty. Twelve lines reach y = 248, well inside the page.
    std::vector<std::vector<std::string>> pages(1 + random() % 3);
    std::vector<std::string> drawn;
    for (auto& lines : pages) {
      for (int l = 0, n = 1 + static_cast<int>(random() % 12); l < n; ++l) {
        std::string line;
        for (int w = 0, m = 1 + static_cast<int>(random() % 7); w < m; ++w) {
          const std::string& word = vocabulary[random() % vocabulary.size()];
          line += (w == 0 ? "" : " ") + word;
          // Gathers the words of all pages in drawing order, which is also the reading order, as
          // each page has a single column.
          drawn.push_back(word);
        }
        lines.push_back(line);
      }
    }
    const auto path = dir / ("cairo" + std::to_string(doc) + ".pdf");
    testing::write_cairo_pdf(path, pages);
    // Splitting into words drops page breaks and spacing, so only the words and their order are
    // compared.
    const auto oracle = testing::words_of(pdftotext(path));
    ASSERT_FALSE(oracle.empty()) << "pdftotext printed nothing; is poppler-utils installed?";
    EXPECT_EQ(testing::words_of(extract_office_text(path.string(), "pdf_handler")), oracle)
        << "seed " << seed;
    // Checks the reference itself against what was drawn. Together with the comparisons around it,
    // this ties both readers to the drawn words, and a failure shows which side differs.
    EXPECT_EQ(oracle, drawn) << "seed " << seed;
    auto walked = extract_pdf_text(path.string());
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(testing::words_of(*walked), drawn) << "seed " << seed << "\n" << *walked;
  }
}

}  // namespace
}  // namespace vandrelle::extract
