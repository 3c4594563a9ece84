// Every handler over generated documents, with exact texts; then the pieces whose rules are easy to
// get subtly wrong (relationship targets, workbook layout, picture placement, caps).

#include "core/extract/extract.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/utf8.hpp"
#include "core/extract/office_package.hpp"
#include "core/extract/tests/fixtures.hpp"
#include "core/extract/zip_archive.hpp"

namespace vandrelle::extract {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using testing::write_file;
using testing::write_zip;

// The declaration stands alone so that two cases can cut it off with substr(kXml.size()) and put a
// DOCTYPE between it and the root element. A DOCTYPE must follow the declaration, so plain
// concatenation would give XML that is malformed for another reason than the one under test.
const std::string kXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
const std::string kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
// Bound on the roots whose children carry r:id or r:embed, such as sheets, presentations and
// drawings. Without the binding those attributes would have an undeclared prefix.
const std::string kR = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
const std::string kA = R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";

// The body goes in verbatim. Callers escape their own text, as the table case does with "R&amp;D",
// which comes out as "R&D".
std::string word_document(const std::string& body) {
  return kXml + "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>";
}
// Everything lands in a single run, so tabs, breaks and text elements can be mixed in the argument
// and keep their order.
std::string paragraph(const std::string& runs) { return "<w:p><w:r>" + runs + "</w:r></w:p>"; }

// Each target is relative to the part that owns the relationships, not to the archive root. In
// xl/_rels/workbook.xml.rels the target "worksheets/sheet1.xml" therefore means the entry
// xl/worksheets/sheet1.xml. The Type is the same dummy for all entries, so the readers have to
// find parts by Id.
std::string rels(const std::vector<std::pair<std::string, std::string>>& id_target) {
  std::string out =
      kXml + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& [id, target] : id_target)
    out += "<Relationship Id=\"" + id + "\" Type=\"t\" Target=\"" + target + "\"/>";
  return out + "</Relationships>";
}

// The result must end in exactly "</worksheet>": the workbook picture test cuts that tail off by
// its length to slip a drawing reference in after the cells.
std::string sheet(const std::string& rows) {
  return kXml + R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )" + kR +
         "><sheetData>" + rows + "</sheetData></worksheet>";
}
// Cells marked t="s" hold a zero-based index into these items, so the order of the <si> elements
// is part of a case's meaning.
std::string shared_strings(const std::string& items) {
  return kXml + R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" + items +
         "</sst>";
}
// The order of ids is the order of the sheets. Names and sheetId values are only counted up, so
// what links a sheet to its part is the r:id looked up in the workbook's relationships.
std::string workbook(const std::vector<std::string>& ids) {
  std::string out = kXml + R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )" +
                    kR + "><sheets>";
  for (std::size_t i = 0; i < ids.size(); ++i)
    out += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" +
           ids[i] + "\"/>";
  return out + "</sheets></workbook>";
}

// All runs share one paragraph. That makes "Hello" and "World" on separate lines in the expected
// text evidence that the line feed follows the run and not the paragraph.
std::string slide(const std::vector<std::string>& runs) {
  std::string out = kXml + "<p:sld xmlns:p=\"p\" " + kA + "><p:cSld><p:spTree><p:sp><p:txBody><a:p>";
  for (const std::string& run : runs) out += "<a:r><a:t>" + run + "</a:t></a:r>";
  return out + "</a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}
// Slides are shown in the order of ids, whatever their part names say. With {"rId3", "rId2"} and
// rId3 pointing at slide2.xml, the text of slide2 comes first, which is why "Hello\nWorld"
// precedes "first".
std::string presentation(const std::vector<std::string>& ids) {
  std::string out = kXml + "<p:presentation xmlns:p=\"p\" " + kR + "><p:sldIdLst>";
  for (std::size_t i = 0; i < ids.size(); ++i)
    out += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"" + ids[i] + "\"/>";
  return out + "</p:sldIdLst></p:presentation>";
}

// The head carries the title "T", which none of the expected book texts contain, so a reader that
// let the head through would fail the EPUB cases. The DOCTYPE here is accepted, unlike in the Word
// and FictionBook cases.
std::string chapter(const std::string& body) {
  return kXml +
         R"(<!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml"><head><title>T</title></head><body>)" +
         body + "</body></html>";
}
// Builds the chain an EPUB reader follows: the container names the package file, and the package
// names the chapters. The mimetype entry comes first, as the EPUB container format asks. Chapter
// names are full archive paths, while the package refers to them relative to its own folder.
Entries epub(const std::string& package_path, const std::string& package, Entries chapters) {
  Entries entries = {
      {"mimetype", "application/epub+zip"},
      {"META-INF/container.xml",
       kXml +
           R"(<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
           "<rootfiles><rootfile full-path=\"" +
           package_path + "\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>"},
      {package_path, package}};
  // The parameter is taken by value, so moving its elements out costs the caller nothing and
  // avoids copying the chapter texts.
  for (auto& chapter_entry : chapters) entries.push_back(std::move(chapter_entry));
  return entries;
}
// The manifest maps ids to hrefs and the spine alone gives the reading order. In the first book
// case the spine is c1, c3, c2: c1 resolves from OEBPS/ to "OEBPS/Text/ch 1.xhtml", c3 names an
// entry that is not in the archive and adds nothing, and c2 climbs one level to "x.xhtml".
std::string opf(const std::string& title, const std::vector<std::pair<std::string, std::string>>& items,
                const std::vector<std::string>& spine) {
  std::string out = kXml +
                    R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0"><metadata )"
                    R"(xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>)" +
                    title + "</dc:title></metadata><manifest>";
  for (const auto& [id, href] : items)
    out += "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"application/xhtml+xml\"/>";
  out += "</manifest><spine>";
  for (const std::string& id : spine) out += "<itemref idref=\"" + id + "\"/>";
  return out + "</spine></package>";
}

// The book title "Meta" sits in the description and appears in no expected text, so each case
// built here also checks that only bodies are read.
std::string fb2(const std::string& body) {
  return kXml +
         R"(<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"><description><title-info>)"
         R"(<book-title>Meta</book-title></title-info></description>)" +
         body + "</FictionBook>";
}

// One row of the table: make writes the input to a path, and the named handler must turn that file
// into exactly want. The three pointers refer to string literals, which live as long as the
// program, so cases can be copied and moved freely.
struct Case {
  const char* name;
  const char* handler;
  const char* file;
  // Type-erased because bytes() and zipped() return closures of different types that have to fit
  // in one vector.
  std::function<void(const std::filesystem::path&)> make;
  // An empty string stands for a refusal, an unknown handler name and a document with no text
  // alike, since extract_office_text returns plain text and no error.
  std::string want;
};

// The closure owns its content, since the table outlives the expressions that build it. A string
// made from a bare literal ends at the first NUL, so the UTF-16 case passes its length: FF FE, 'h'
// 00, E9 00 is 6 bytes.
auto bytes(std::string content) {
  return [content = std::move(content)](const std::filesystem::path& p) { write_file(p, content); };
}
// Entries are listed in the order the case gives them. The workbook case puts sheet2.xml before
// sheet1.xml on purpose, so text in archive order would fail.
auto zipped(Entries entries) {
  return [entries = std::move(entries)](const std::filesystem::path& p) { write_zip(p, entries); };
}

// Returns a fresh table on each call, since both the exact-text test and corpus() need it. A
// document added here is therefore also run through the threaded and the damaged-input tests.
std::vector<Case> handler_cases() {
  // A1 is shared string 0, B1 the number 5 and A2 shared string 1. With the strings x and y this
  // reads "x\t5\ty\t\n": a tab after each cell, nothing between rows and a line feed after the
  // sheet. Without the string table A1 and A2 are empty but keep their tabs, giving "\t5\t\t\n".
  const std::string cells = R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>5</v></c></row>)"
                            R"(<row r="2"><c r="A2" t="s"><v>1</v></c></row>)";
  return {
      // Plain text in its encodings.
      {"empty file", "text_handler", "a.txt", bytes(""), ""},
      {"UTF-8 with its byte-order mark kept", "text_handler", "a.txt", bytes("\xEF\xBB\xBFh\xC3\xA9"),
       "\xEF\xBB\xBFh\xC3\xA9"},
      {"UTF-16LE by its byte-order mark", "text_handler", "a.txt", bytes(std::string("\xFF\xFEh\0\xE9\0", 6)),
       "h\xC3\xA9"},
      {"Windows-1252 by detection", "text_handler", "a.txt",
       bytes("Le caf\xE9 est tr\xE8s bon, la cr\xE8me br\xFBl\xE9"
             "e aussi, et l'\xE9t\xE9 sera long."),
       "Le caf\xC3\xA9 est tr\xC3\xA8s bon, la cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
       "e aussi, et l'\xC3\xA9t\xC3\xA9 sera long."},
      // Letters written with combining marks come out composed, as the index and its snippets want.
      {"decomposed letters composed", "text_handler", "a.txt", bytes("Bu\xCC\x88nemann, e\xCC\x81te\xCC\x81"),
       "B\xC3\xBCnemann, \xC3\xA9t\xC3\xA9"},
      // Word.
      {"paragraphs end in a line feed", "docx_handler", "a.docx",
       zipped({{"word/document.xml",
                word_document(paragraph("<w:t>Hello</w:t>") + paragraph("<w:t>World</w:t>"))}}),
       "Hello\nWorld\n"},
      {"tabs, breaks, table cells; tab stops are not tabs", "docx_handler", "a.docx",
       zipped({{"word/document.xml",
                word_document(R"(<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr><w:r>)"
                              "<w:t>a</w:t><w:tab/><w:t>R&amp;D</w:t><w:br/><w:t>c</w:t></w:r></w:p>"
                              "<w:tbl><w:tr><w:tc>" +
                              paragraph("<w:t>x</w:t>") + "</w:tc><w:tc>" + paragraph("<w:t>y</w:t>") +
                              "</w:tc></w:tr></w:tbl>")}}),
       "a\tR&D\nc\nx\ty\t\n"},
      {"a Word archive without its body", "docx_handler", "a.docx", zipped({{"word/other.xml", "<x/>"}}), ""},
      {"a body with a DOCTYPE is refused", "docx_handler", "a.docx",
       zipped({{"word/document.xml", kXml + "<!DOCTYPE d [<!ENTITY e \"boom\">]>" +
                                         word_document(paragraph("<w:t>&e;</w:t>")).substr(kXml.size())}}),
       ""},
      {"not an archive", "docx_handler", "a.docx", bytes("PK but not really"), ""},
      // Excel.
      {"shared, plain and second-sheet cells in workbook order", "xlsx_handler", "a.xlsx",
       zipped({{"xl/worksheets/sheet2.xml", sheet(R"(<row r="1"><c r="A1"><v>7</v></c></row>)")},
               {"xl/worksheets/sheet1.xml", sheet(cells)},
               {"xl/sharedStrings.xml", shared_strings("<si><t>x</t></si><si><t>y</t></si>")},
               {"xl/workbook.xml", workbook({"rId1", "rId2"})},
               {"xl/_rels/workbook.xml.rels",
                rels({{"rId1", "worksheets/sheet1.xml"}, {"rId2", "worksheets/sheet2.xml"}})}}),
       "x\t5\ty\t\n7\t\n"},
      {"without shared strings the number cells stay", "xlsx_handler", "a.xlsx",
       zipped({{"xl/worksheets/sheet1.xml", sheet(cells)}}), "\t5\t\t\n"},
      {"shared-string indexes: +1, -1, letter, empty, beyond, empty <si/>", "xlsx_handler", "a.xlsx",
       zipped({{"xl/sharedStrings.xml", shared_strings("<si/><si><r><t>ab</t></r><r><t>cd</t></r></si>")},
               {"xl/worksheets/sheet1.xml",
                sheet(R"(<row><c t="s"><v>+1</v></c><c t="s"><v>-1</v></c><c t="s"><v>a</v></c>)"
                      R"(<c t="s"><v></v></c><c t="s"><v>9</v></c><c t="s"><v>0</v></c><c/></row>)")}}),
       "abcd\t\t\t\t\t\t\t\n"},
      {"inline strings", "xlsx_handler", "a.xlsx",
       zipped({{"xl/worksheets/sheet1.xml", sheet(R"(<row><c t="inlineStr"><is><t>in</t></is></c></row>)")}}),
       "in\t\n"},
      {"one malformed sheet empties the workbook", "xlsx_handler", "a.xlsx",
       zipped({{"xl/worksheets/sheet1.xml", sheet(cells)}, {"xl/worksheets/sheet2.xml", "<worksheet><row>"}}),
       ""},
      // PowerPoint.
      {"slides in presentation order, one run per line", "pptx_handler", "a.pptx",
       zipped({{"ppt/slides/slide1.xml", slide({"first"})},
               {"ppt/slides/slide2.xml", slide({"Hello", "World"})},
               {"ppt/presentation.xml", presentation({"rId3", "rId2"})},
               {"ppt/_rels/presentation.xml.rels",
                rels({{"rId2", "slides/slide1.xml"}, {"rId3", "slides/slide2.xml"}})}}),
       "Hello\nWorld\nfirst\n"},
      {"without a presentation, slides by number", "pptx_handler", "a.pptx",
       zipped({{"ppt/slides/slide10.xml", slide({"ten"})},
               {"ppt/slides/slide2.xml", slide({"two"})},
               {"ppt/slides/slide1.xml", slide({"one"})}}),
       "one\ntwo\nten\n"},
      // HTML.
      {"script, style, comments and doctype are not text; references decode", "html_handler", "a.html",
       bytes("<!DOCTYPE html><html><head><style>p{color:red}</style><script>var x = 1;</script></head>"
             "<body><!-- note --><p>Fish &amp; chips &eacute;t&#233;</p><p>Two <b>bold</b> "
             "words</p></body></html>"),
       "Fish & chips \xC3\xA9t\xC3\xA9\nTwo bold words"},
      {"upper-case tags are tags; broken markup is tolerated", "html_handler", "a.html",
       bytes("<HTML><BODY><P>A<BR>B</P><SCRIPT>hidden()</SCRIPT><DIV>C<span>D</div></BODY>"), "A\nB\nCD"},
      {"a block starts a line and its end adds nothing; cells join", "html_handler", "a.html",
       bytes("<body><div>x</div>y<table><tr><td>a</td><td>b</td></tr></table>z</body>"), "xy\nabz"},
      {"the head of a page is not text", "html_handler", "a.html",
       bytes("<html><head><title>Page title</title><meta name=\"keywords\" content=\"k\"></head>"
             "<body><p>Body text</p></body></html>"),
       "Body text"},
      {"a Windows-1252 page is decoded", "html_handler", "a.html",
       bytes("<html><body><p>Le caf\xE9 est tr\xE8s bon et la cr\xE8me aussi, pr\xE8s de la "
             "f\xEAte.</p></body></html>"),
       "Le caf\xC3\xA9 est tr\xC3\xA8s bon et la cr\xC3\xA8me aussi, pr\xC3\xA8s de la f\xC3\xAAte."},
      {"terms and descriptions of a list are lines, as in a table of contents", "html_handler", "a.html",
       bytes("<dl><dt><a>6.1. Le fichier <code>sources.list</code></a></dt><dd><dl><dt>6.1.1. Syntaxe</dt>"
             "<dt>6.1.2. D\xC3\xA9p\xC3\xB4ts</dt></dl></dd></dl>"),
       "6.1. Le fichier sources.list\n6.1.1. Syntaxe\n6.1.2. D\xC3\xA9p\xC3\xB4ts"},
      {"text after the page's end is shown by a browser and so kept", "html_handler", "a.html",
       bytes("<html><body><p>Inside the page</p></body></html>\n<p>Appended after the end</p>\nand "
             "loose words</BODY></HTML>\n"),
       "Inside the page\nAppended after the end\nand loose words\n"},
      // EPUB.
      {"title and chapters; %20 decoded, fragment dropped, .. inside the package", "epub_handler", "a.epub",
       zipped(epub(
           "OEBPS/content.opf",
           opf("The Book", {{"c1", "Text/ch%201.xhtml#start"}, {"c2", "../x.xhtml"}, {"c3", "gone.xhtml"}},
               {"c1", "c3", "c2"}),
           {{"OEBPS/Text/ch 1.xhtml", chapter("<h1>Chapter</h1><p>One <em>and</em> two</p>")},
            {"x.xhtml", chapter("<div>Outside &amp; up</div><script>no()</script>")}})),
       "The Book\n\nChapter\nOne and two\n\nOutside & up"},
      {"a spine path climbing out of the archive is skipped", "epub_handler", "a.epub",
       zipped(epub("content.opf", opf("", {{"c1", "../x.xhtml"}, {"c2", "ok.xhtml"}}, {"c1", "c2"}),
                   {{"x.xhtml", chapter("<p>escaped</p>")}, {"ok.xhtml", chapter("<p>kept</p>")}})),
       "kept"},
      {"a container without a rootfile", "epub_handler", "a.epub",
       zipped({{"META-INF/container.xml", kXml + "<container><rootfiles/></container>"}}), ""},
      // FictionBook.
      {"bodies only, paragraphs a blank line apart", "fb2_handler", "a.fb2",
       bytes(fb2("<body><empty-line/><section><title><p>Chapter "
                 "1</p></title><p>First.</p><empty-line/><empty-line/>"
                 "<p> </p><p>Second <emphasis>part</emphasis>.</p>loose text<image/></section></body>"
                 "<body name=\"notes\"><section><p>Note</p></section></body>")),
       "Chapter 1\n\nFirst.\n\nSecond part.\n\nNote"},
      {"elements are set apart by a space", "fb2_handler", "a.fb2",
       bytes(fb2("<body><title><p>Part One</p><p>Chapter 1</p></title></body>")), "Part One Chapter 1"},
      {"a windows-1251 book is decoded once, whatever its declaration says", "fb2_handler", "a.fb2",
       bytes("<?xml version=\"1.0\" encoding=\"windows-1251\"?><FictionBook><body><p>"
             "\xcf\xf0\xe8\xe2\xe5\xf2, \xec\xe8\xf0! \xdd\xf2\xee \xea\xed\xe8\xe3\xe0 \xee "
             "\xef\xf0\xe8\xf0\xee\xe4\xe5 \xe8 \xee \xeb\xfe\xe4\xff\xf5.</p></body></FictionBook>"),
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! "
       "\xd0\xad\xd1\x82\xd0\xbe \xd0\xba\xd0\xbd\xd0\xb8\xd0\xb3\xd0\xb0 \xd0\xbe "
       "\xd0\xbf\xd1\x80\xd0\xb8\xd1\x80\xd0\xbe\xd0\xb4\xd0\xb5 \xd0\xb8 \xd0\xbe "
       "\xd0\xbb\xd1\x8e\xd0\xb4\xd1\x8f\xd1\x85."},
      {"a book with a DOCTYPE is refused", "fb2_handler", "a.fb2",
       bytes(kXml + "<!DOCTYPE FictionBook>" + fb2("<body><p>x</p></body>").substr(kXml.size())), ""},
      // RTF.
      {"RTF text, code pages, Unicode escapes, skipped destinations", "rtf_handler", "a.rtf",
       bytes(R"({\rtf1\ansi\ansicpg1252{\fonttbl{\f0 Times;}{\f1\fcharset204 Arial;}}{\*\generator Writer;})"
             R"({\info{\title Hidden}}\f0 Caf\'e9 \u8364? costs{\f1  \'cf\'f0}\par Next\tab cell\line end})"),
       "Caf\xC3\xA9 \xE2\x82\xAC costs \xD0\x9F\xD1\x80\nNext\tcell\nend"},
      {"not RTF", "rtf_handler", "a.rtf", bytes("plain words"), ""},
      // Names outside the table select nothing.
      {"a name in another letter case", "Text_handler", "a.txt", bytes("words"), ""},
      {"the empty name", "", "a.txt", bytes("words"), ""},
      {"a name with a trailing space", "text_handler ", "a.txt", bytes("words"), ""},
  };
}

// Runs the whole table in one test. The checks are EXPECT, so one failing document still lets the
// others run, and the case name in the message tells them apart.
TEST(ExtractTest, EveryHandlerOnGeneratedDocuments) {
  base::testing::TempDir dir("vandrelle-extract-");
  std::vector<std::string> logged;
  // The hook keeps a reference to logged, so it has to be taken off before that vector goes out of
  // scope. Debug level is asked for so that quiet messages count as noise too.
  base::set_log_hook([&](const base::LogLine& line) { logged.emplace_back(line.text); },
                     base::LogLevel::debug);
  int index = 0;
  for (const Case& c : handler_cases()) {
    // Most cases share a file name such as "a.txt", so the running index keeps them apart
    // ("0-a.txt", "1-a.txt"). It goes in front so the extension stays at the end.
    const auto path = dir / (std::to_string(index++) + "-" + c.file);
    c.make(path);
    EXPECT_EQ(extract_office_text(path.string(), c.handler), c.want) << c.name;
  }
  // Taken off before the check, while logged still exists. The message of that check calls
  // logged.front(), which gtest evaluates only on failure, when the vector is known to hold a
  // line.
  base::reset_log_hook();
  // The plain handlers are silent whatever happens.
  EXPECT_TRUE(logged.empty()) << logged.front();
}

// Every generated document plus two PDFs, written into `dir`: (handler, path) pairs.
std::vector<std::pair<std::string, std::filesystem::path>> corpus(const base::testing::TempDir& dir) {
  // The paths point into the caller's dir, so that TempDir has to outlive every use of the result.
  // Cases with unknown handler names are included and simply read as empty text.
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  int index = 0;
  for (const Case& c : handler_cases()) {
    const auto path = dir / (std::to_string(index++) + "-" + c.file);
    c.make(path);
    files.emplace_back(c.handler, path);
  }
  // The page draws its own text and then paints /Fm0, a form with an identity matrix that holds
  // more text, so both levels are read. In the TJ array a negative number widens the gap: -250
  // thousandths at 12 points moves "World" 3 points to the right.
  testing::write_pdf(dir / "ops.pdf", {"BT /F1 12 Tf 72 700 Td [(Hello) -250 (World)] TJ ET /Fm0 Do"},
                     {{"BT /F1 12 Tf 72 650 Td (form) Tj ET", "[1 0 0 1 0 0]"}});
  testing::write_cairo_pdf(dir / "cairo.pdf", {{"caf\xC3\xA9 na\xC3\xAFve", "second line"}, {"page two"}});
  files.emplace_back("pdf_handler", dir / "ops.pdf");
  files.emplace_back("pdf_handler", dir / "cairo.pdf");
  return files;
}

// The readers share no state: many threads at once give exactly what one thread gives.
TEST(RobustnessTest, ConcurrentCallsAgreeWithSerialOnes) {
  base::testing::TempDir dir("vandrelle-extract-");
  const auto files = corpus(dir);
  // The reference texts are complete before the first thread starts, and the threads only read
  // them, so they need no lock.
  std::vector<std::string> serial;
  for (const auto& [handler, path] : files) serial.push_back(extract_office_text(path.string(), handler));
  // Threads only count differences and the main thread checks the total once at the end. The
  // counter is atomic because all eight may add to it at the same time.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while earlier threads are still running.
  // The rest is captured by reference, which holds because the threads are joined before those
  // locals go away.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round)
        for (std::size_t k = 0; k < files.size(); ++k) {
          // Each thread starts at a different file, 7 places further on than the one before:
          // thread 0 at file 0, thread 3 at file 21. The modulo wraps around, so each round still
          // visits every file once, while different handlers run side by side.
          const std::size_t i = (k + static_cast<std::size_t>(t) * 7) % files.size();
          if (extract_office_text(files[i].second.string(), files[i].first) != serial[i]) ++mismatches;
        }
    });
  // Joining comes before the count is read. It is also required for the vector's end, as
  // destroying a thread that is still joinable terminates the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Damaged input of every kind ends in text, never in a crash, and the text is always valid UTF-8.
TEST(RobustnessTest, DamagedDocumentsGiveValidText) {
  // Fixed so that a failure can be repeated; the messages print it with the variant. The standard
  // defines the output of mt19937 exactly, but the damage also depends on the order of the corpus,
  // so adding a case changes the damage done to those after it.
  const unsigned seed = 39;
  std::mt19937 random(seed);
  base::testing::TempDir dir("vandrelle-extract-");
  const auto files = corpus(dir);
  // Damaged files may well be logged about. The lines are swallowed, as only the returned text
  // matters here.
  base::set_log_hook([](const base::LogLine&) {}, base::LogLevel::debug);
  for (const auto& [handler, path] : files) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty document has nothing to damage, and the modulo by its size below would divide by
    // zero.
    if (original.empty()) continue;
    for (int variant = 0; variant < 40; ++variant) {
      std::string damaged = original;
      // Even variants cut the file to between 0 and size - 1 bytes, so at least one byte is always
      // lost and an empty file is possible. Odd variants keep the length and overwrite bytes
      // instead, which gives 20 of each kind per document.
      if (variant % 2 == 0) {
        damaged.resize(random() % damaged.size());
      } else {
        // Six writes at random places. Places can repeat and a new byte can equal the old one, so
        // at most six bytes differ.
        for (int flips = 0; flips < 6; ++flips)
          damaged[random() % damaged.size()] = static_cast<char>(random());
      }
      // All variants of a document reuse one name, so the folder holds a single damaged copy per
      // document instead of forty. The name still ends in the original extension.
      const auto victim = dir / ("damaged-" + path.filename().string());
      write_file(victim, damaged);
      const std::string text = extract_office_text(victim.string(), handler);
      EXPECT_TRUE(base::is_valid_utf8(text))
          << handler << " " << path << " variant " << variant << " seed " << seed;
      // The walker must survive what the page reader survives.
      if (handler == "pdf_handler") {
        // An error is a fair answer to a damaged file, so only a returned text is checked.
        auto walked = extract_pdf_text(victim.string());
        if (walked) {
          EXPECT_TRUE(base::is_valid_utf8(*walked)) << path << " variant " << variant << " seed " << seed;
        }
      }
    }
  }
  base::reset_log_hook();
}

TEST(ExtractTest, OcrHandlersWarnWithPathAndReason) {
  base::testing::TempDir dir("vandrelle-extract-");
  const std::string path = (dir / "scan.pdf").string();
  // One byte that is neither a PDF, an Office archive nor an image. All five handlers must still
  // report the missing engine, so that reason has to win over any complaint about the content.
  write_file(path, "x");
  std::vector<std::string> logged;
  base::set_log_hook([&](const base::LogLine& line) { logged.emplace_back(line.text); },
                     base::LogLevel::debug);
  // The same .pdf path goes to each of them: the handler name decides what runs, not the
  // extension.
  for (const char* handler :
       {"pdf_ocr_handler", "docx_ocr_handler", "xlsx_ocr_handler", "pptx_ocr_handler", "image_ocr_handler"})
    EXPECT_EQ(extract_office_text(path, handler), "") << handler;
  // An empty image gives empty text without a warning; the expected log below has no line for
  // empty.png.
  write_file(dir / "empty.png", "");
  EXPECT_EQ(extract_office_text((dir / "empty.png").string(), "image_ocr_handler"), "");
  base::reset_log_hook();
  const std::string reason = ": OCR engine is not available";
  // Comparing the whole vector checks the order and the number of lines as well as their wording:
  // one warning per handler and nothing else.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "PDF OCR failed for " + path + reason, "DOCX OCR failed for " + path + reason,
                        "XLSX OCR failed for " + path + reason, "PPTX OCR failed for " + path + reason,
                        "Image OCR failed for " + path + reason}));
}

// The daemon elevated for a real user reads files as that user: what the user may not read gives
// empty text. The real user is read once per process, so the check runs in a freshly started copy
// of this test (the "threadsafe" death-test style re-executes the binary).
TEST(ExtractTest, ElevatedReadsAsTheRealUser) {
  // Only root can take on another user's identity to read files, so under any other user there is
  // nothing to test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The re-executed child runs this body again from its top, so it creates its own folder and
  // files. That is why the child can delete its folder while the parent still reads private.txt at
  // the end.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The folder is opened to 0755 so that another user can pass through it. Otherwise shared.txt
  // would be out of reach as well, and an empty private.txt would prove nothing about its own
  // mode, 0600.
  base::testing::TempDir dir("vandrelle-extract-");
  ::chmod(dir.path().c_str(), 0755);
  write_file(dir / "private.txt", "root only");
  write_file(dir / "shared.txt", "for everyone");
  ::chmod((dir / "private.txt").c_str(), 0600);
  ::chmod((dir / "shared.txt").c_str(), 0644);
  // Runs only in the child. The two variables have to be set before the first extraction, because
  // the real user is looked up once and then kept for the life of the process.
  const auto as_real_user = [&] {
    ::setenv("VANDRELLE_REAL_UID", "65534", 1);
    ::setenv("VANDRELLE_REAL_GID", "65534", 1);
    const bool ok =
        extract_office_text((dir / "private.txt").string(), "text_handler").empty() &&
        extract_office_text((dir / "shared.txt").string(), "text_handler") == "for everyone" &&
        ::access((dir / "private.txt").c_str(), R_OK) == 0;  // the thread is root again afterwards
    std::filesystem::remove_all(dir.path());                 // _exit skips the folder's own clean-up
    ::_exit(ok ? 0 : 1);
  };
  // The child's gtest results do not reach the parent, so the outcome travels as the exit status:
  // 0 when all three conditions held, 1 otherwise.
  EXPECT_EXIT(as_real_user(), ::testing::ExitedWithCode(0), "");
  // This process recorded no real user: root reads everything.
  EXPECT_EQ(extract_office_text((dir / "private.txt").string(), "text_handler"), "root only");
}

TEST(ExtractTest, LargeFilesAreReadWholeUpToTheCap) {
  base::testing::TempDir dir("vandrelle-extract-");
  std::string content;
  // Grows line by line until at least 2 MiB, which is above the mapping threshold. The numbered
  // lines make a lost or repeated block visible, and the two-byte letter puts multi-byte
  // characters all through the text.
  for (int i = 0; content.size() < (std::size_t{2} << 20); ++i)
    content += "line " + std::to_string(i) + " é\n";
  write_file(dir / "big.txt", content);
  EXPECT_EQ(extract_office_text((dir / "big.txt").string(), "text_handler"), content);
  // Just below the mapping threshold the buffered read gives the same.
  const std::string small = content.substr(0, (std::size_t{1} << 20) - 1);
  write_file(dir / "small.txt", small);
  // Calls the reader directly, because it tells a missing file (an error, next check) from an
  // empty one, which the handlers do not.
  EXPECT_EQ(read_text_file((dir / "small.txt").string()).value(), small);
  EXPECT_FALSE(read_text_file((dir / "missing.txt").string()).has_value());
  // Beyond 256 MiB the text is cut, at a character boundary (here inside a two-byte letter).
  std::string huge((std::size_t{256} << 20) - 1, 'a');
  // The run of 'a' ends one byte short of the cap, so the first byte of the two-byte letter is the
  // last that would fit and the second falls outside. A cut at exactly 268,435,456 bytes would
  // leave half a letter.
  huge += "\xC3\xA9 tail";
  write_file(dir / "huge.txt", huge);
  huge.clear();
  const std::string text = extract_office_text((dir / "huge.txt").string(), "text_handler");
  // 268,435,455 bytes: the cut backs up by one so the split letter goes entirely. The last
  // character is then an 'a' and not a stray C3.
  EXPECT_EQ(text.size(), (std::size_t{256} << 20) - 1);
  EXPECT_EQ(text.back(), 'a');
}

// A named pipe or a device among the files must not hold a worker: each gives empty text at once.
TEST(ExtractTest, PipesAndDevicesGiveEmptyTextWithoutBlocking) {
  base::testing::TempDir dir("vandrelle-extract-");
  const auto fifo = dir / "pipe.txt";
  // ASSERT, because if the pipe could not be made the loop below would be testing a path that does
  // not exist.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading waits for a writer, and there is none here. /dev/zero opens at once
  // but never reaches an end, so reading it to the end would not finish. The link also shows that
  // the target's type counts, not the name "zero.txt".
  std::filesystem::create_symlink("/dev/zero", dir / "zero.txt");
  for (const char* handler : {"text_handler", "rtf_handler", "html_handler", "fb2_handler", "docx_handler",
                              "epub_handler", "pdf_handler"}) {
    EXPECT_EQ(extract_office_text(fifo.string(), handler), "") << handler;
    EXPECT_EQ(extract_office_text((dir / "zero.txt").string(), handler), "") << handler;
  }
  // Underneath the empty text, the reader reports an error for a pipe and does not pass it off as
  // an empty file.
  EXPECT_FALSE(read_text_file(fifo.string()).has_value());
}

TEST(ExtractTest, ChatLooksTheHandlerUpByExtension) {
  base::testing::TempDir dir("vandrelle-extract-");
  write_file(dir / "Notes.TXT", "hello");
  // The key is lower case and has no dot, while the file ends in ".TXT", so the lookup has to fold
  // the case of the extension.
  const std::unordered_map<std::string, std::string> map = {{"txt", "text_handler"}};
  EXPECT_EQ(extract_text_for_chat((dir / "Notes.TXT").string(), map), "hello");
  EXPECT_EQ(extract_text_for_chat((dir / "Notes.TXT").string(), {}), "");
  // The content is plain text, but "md" is not in the map, and an extension without a handler
  // gives empty text instead of a guess.
  write_file(dir / "notes.md", "hello");
  EXPECT_EQ(extract_text_for_chat((dir / "notes.md").string(), map), "");
}

// Covers both how a target resolves against the part that owns it and how numbered parts get their
// sort key.
TEST(OfficePackageTest, RelationshipTargetsStayInsideThePackage) {
  struct TargetCase {
    const char* owner;
    const char* target;
    std::optional<std::string> want;
  };
  // A target resolves from the owner's folder: for ppt/slides/slide1.xml, "../media/image1.png"
  // leaves slides and gives ppt/media/image1.png. Climbing exactly to the root is allowed, as
  // ../../a.png from xl/drawings shows, but one step more is refused. A single leading slash
  // starts at the package root. Outer spaces and "." steps are dropped, while URLs, "//host"
  // forms, backslashes and a bare ".." give nullopt.
  const TargetCase cases[] = {
      {"ppt/slides/slide1.xml", "../media/image1.png", "ppt/media/image1.png"},
      {"ppt/slides/slide1.xml", "/ppt/media/a.png", "ppt/media/a.png"},
      {"ppt/slides/slide1.xml", "../../../a.png", std::nullopt},
      {"xl/drawings/drawing1.xml", "../../a.png", "a.png"},
      {"word/document.xml", " media/./x.png ", "word/media/x.png"},
      {"word/document.xml", "http://example.com/x.png", std::nullopt},
      {"word/document.xml", "//host/share/x.png", std::nullopt},
      {"word/document.xml", "..\\..\\x.png", std::nullopt},
      {"word/document.xml", "..", std::nullopt},
      {"document.xml", "media/y.png", "media/y.png"},
  };
  for (const TargetCase& c : cases)
    EXPECT_EQ(resolve_target(c.owner, c.target), c.want) << c.owner << " + " << c.target;
  // The key is the number itself, so slide2 sorts before slide10, which a comparison of names
  // would reverse. No digits gives 0, which sorts first. Another stem, or a number beyond
  // 4,294,967,295 such as 99999999999, gives the largest key and sorts last.
  EXPECT_EQ(part_number_key("ppt/slides/slide10.xml", "slide"), 10u);
  EXPECT_EQ(part_number_key("ppt/slides/slide.xml", "slide"), 0u);
  EXPECT_EQ(part_number_key("ppt/slides/other.xml", "slide"), 0xFFFFFFFFu);
  EXPECT_EQ(part_number_key("x/sheet99999999999.xml", "sheet"), 0xFFFFFFFFu);
}

// A recognizer standing in for the OCR engine: each picture reads as its entry name's stem, and
// every call is counted, so placement and the once-per-document cache both show.
struct FakeOcr {
  int calls = 0;
  // The returned function holds a pointer to this object, so the FakeOcr has to stay alive and in
  // place while an extraction uses it.
  PictureRecognizer recognizer() {
    return [this](const Picture& p) -> std::expected<std::string, Error> {
      ++calls;
      // Lets a test choose a failing picture by its bytes alone. The call is counted before this
      // check, so failed attempts show up in calls too.
      if (p.encoded == "broken") return std::unexpected(Error{"undecodable"});
      return "[" + p.key + "]";
    };
  }
};

TEST(OfficeWalkTest, WorkbookRowsAndPicturesAtTheirCells) {
  base::testing::TempDir dir("vandrelle-extract-");
  // Column and row are zero-based, so col 1, row 0 is B1. Two anchors there share rId1, one
  // through a full picture element and one through a bare blip, and the absolute anchor has no
  // cell at all.
  const std::string drawing =
      kXml + R"(<xdr:wsDr xmlns:xdr="x" )" + kA + " " + kR +
      R"(><xdr:oneCellAnchor><xdr:from><xdr:col>1</xdr:col><xdr:row>0</xdr:row></xdr:from><xdr:pic><xdr:blipFill>)"
      R"(<a:blip r:embed="rId1"/></xdr:blipFill></xdr:pic></xdr:oneCellAnchor>)"
      R"(<xdr:absoluteAnchor><xdr:pic><xdr:blipFill><a:blip r:embed="rId2"/></xdr:blipFill></xdr:pic></xdr:absoluteAnchor>)"
      R"(<xdr:oneCellAnchor><xdr:from><xdr:col>1</xdr:col><xdr:row>0</xdr:row></xdr:from><a:blip r:embed="rId1"/>)"
      R"(</xdr:oneCellAnchor></xdr:wsDr>)";
  const auto path = dir / "pics.xlsx";
  // The sheet refers to its drawing after its cells, as spreadsheet writers put it.
  const std::string sheet_xml = sheet(
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><t>x</t></is></c><c><v>3.5</v></c></row>)"
      R"(<row><c t="b"><v>1</v></c></row>)");
  // Cuts the closing tag off the finished sheet, adds the drawing reference and closes the element
  // again.
  const std::string with_drawing =
      sheet_xml.substr(0, sheet_xml.size() - std::string("</worksheet>").size()) +
      R"(<drawing r:id="rIdD"/></worksheet>)";
  // Three relationship files lead to a picture: workbook to sheet, sheet to drawing (rIdD),
  // drawing to media. Both images hold the same bytes, so the expected count of two calls shows
  // that results are cached by entry and not by content.
  write_zip(path, {{"xl/workbook.xml", workbook({"rId1"})},
                   {"xl/_rels/workbook.xml.rels", rels({{"rId1", "worksheets/sheet1.xml"}})},
                   {"xl/sharedStrings.xml", shared_strings("<si><t>Name</t></si>")},
                   {"xl/worksheets/sheet1.xml", with_drawing},
                   {"xl/worksheets/_rels/sheet1.xml.rels", rels({{"rIdD", "../drawings/drawing1.xml"}})},
                   {"xl/drawings/drawing1.xml", drawing},
                   {"xl/drawings/_rels/drawing1.xml.rels",
                    rels({{"rId1", "../media/a.png"}, {"rId2", "../media/b.png"}})},
                   {"xl/media/a.png", "pixels"},
                   {"xl/media/b.png", "pixels"}});
  FakeOcr ocr;
  // Unlike xlsx_handler, which runs the rows of a sheet together, this walk ends each row with a
  // line feed: "x\t3.5\t\n" and then "1\t\n".
  auto text = extract_xlsx_text(path.string(), ocr.recognizer());
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The picture anchored at B1 comes after A1's text and before B1's; the twice-anchored picture
  // is recognised once and written twice; the absolute anchor waits for the sheet's end.
  EXPECT_EQ(*text, "Name\t\n[xl/media/a.png]\n[xl/media/a.png]\nx\t3.5\t\n1\t\n[xl/media/b.png]\n");
  EXPECT_EQ(ocr.calls, 2);
  // Without an engine the same workbook gives its cells alone.
  EXPECT_EQ(extract_xlsx_text(path.string()).value(), "Name\tx\t3.5\t\n1\t\n");
}

TEST(OfficeWalkTest, SlidesAndWordBodyWithPictures) {
  base::testing::TempDir dir("vandrelle-extract-");
  const auto pptx = dir / "deck.pptx";
  const std::string pic = R"(<p:pic><p:blipFill><a:blip r:embed="rIdP"/></p:blipFill></p:pic>)";
  std::string with_pic = slide({"Hello", "R&amp;D"});
  // The same picture goes in twice, right after the text shape, to show that one failure is
  // remembered for the second use.
  with_pic.insert(with_pic.find("</p:spTree>"), pic + pic);
  // The presentation lists rId2 first, so the empty slide2 leads and leaves only the line feed
  // that opens the expected text. rId9 points at a part that does not exist, but no slide uses it,
  // so it does no harm.
  write_zip(
      pptx,
      {{"ppt/presentation.xml", presentation({"rId2", "rId1"})},
       {"ppt/_rels/presentation.xml.rels",
        rels({{"rId1", "slides/slide1.xml"}, {"rId2", "slides/slide2.xml"}, {"rId9", "slides/none.xml"}})},
       {"ppt/slides/slide1.xml", with_pic},
       {"ppt/slides/_rels/slide1.xml.rels", rels({{"rIdP", "../media/p.png"}})},
       {"ppt/slides/slide2.xml", slide({})},
       {"ppt/media/p.png", "broken"}});
  FakeOcr ocr;
  std::vector<std::string> logged;
  base::set_log_hook([&](const base::LogLine& line) { logged.emplace_back(line.text); },
                     base::LogLevel::debug);
  auto text = extract_pptx_text(pptx.string(), ocr.recognizer());
  base::reset_log_hook();
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, "\nHello\nR&D\n");
  EXPECT_EQ(ocr.calls, 1);  // the failed picture is cached too
  // One line for two uses of the picture: the cached failure is neither tried nor reported again.
  // The text simply goes on without the picture.
  EXPECT_EQ(logged, (std::vector<std::string>{"Embedded image OCR failed for ppt/media/p.png: undecodable"}));

  const auto docx = dir / "body.docx";
  // Here the first two paragraphs join as "ab", whereas docx_handler would end each with a line
  // feed. The break after "c" supplies the first line feed in the expected text and the picture
  // brings the other.
  write_zip(docx, {{"word/document.xml", word_document(paragraph("<w:t>a</w:t>") +
                                                       paragraph("<w:t>b</w:t><w:tab/><w:t>c</w:t><w:br/>") +
                                                       R"(<w:p><w:r><w:drawing><a:blip )" + kA + " " + kR +
                                                       R"( r:embed="rId5"/></w:drawing></w:r></w:p>)")},
                   {"word/_rels/document.xml.rels", rels({{"rId5", "media/i.png"}})},
                   {"word/media/i.png", "pixels"}});
  auto body = extract_docx_ocr_text(docx.string(), ocr.recognizer());
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_EQ(*body, "ab\tc\n[word/media/i.png]\n");
  write_zip(docx, {{"word/other.xml", "<x/>"}});
  // The walker names the missing part in its error. In the handler table the same archive through
  // docx_handler gives only empty text.
  EXPECT_EQ(extract_docx_ocr_text(docx.string()).error().message, "word/document.xml not found");
}

TEST(ZipArchiveTest, AnEntryIsReadToTheCapWhateverItsHeaderSays) {
  base::testing::TempDir dir("vandrelle-extract-");
  const auto path = dir / "bomb.zip";
  // One byte over the 256 MiB cap, the smallest size that has to be refused. It is placed ahead of
  // "small", which is read after the failure to show that the archive stays usable.
  const std::string big((std::size_t{256} << 20) + 1, 'a');
  write_zip(path, {{"word/document.xml", big}, {"small", "ok"}});
  auto zip = ZipArchive::open(path.string());
  ASSERT_TRUE(zip.has_value());
  EXPECT_FALSE(zip->read("word/document.xml").has_value());
  // The result has two layers: the outer one fails when an entry cannot be read within the limits,
  // and the inner optional is empty when there is no such entry. "absent" is therefore a success
  // without a value, which lets callers treat optional parts as normal.
  EXPECT_EQ(zip->read("small").value(), std::optional<std::string>("ok"));
  EXPECT_EQ(zip->read("absent").value(), std::nullopt);
  // Through the handler the oversized body becomes empty text and not a cut one, unlike a plain
  // text file over the cap.
  EXPECT_EQ(extract_office_text(path.string(), "docx_handler"), "");
}

}  // namespace
}  // namespace vandrelle::extract
