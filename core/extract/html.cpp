// HTML and XHTML to text, streamed through libxml2's HTML parser as SAX events (no tree is built).
//
// The parser is tolerant of broken markup, decodes character references, and hands comments,
// processing instructions, XML declarations and the document type to callbacks that are left
// unset, so none of them becomes text. The contents of head, script and style elements are
// skipped: the page's metadata, program code and layout, not words a user searches for.
//
// A block element starts a new line; its end adds nothing, so text right after it joins its last
// line ("<div>x</div>y" reads "xy"), as text around inline elements joins. Text after the end of
// the body or the page is text, as a browser shows it.

#include <cstring>
#include <optional>
#include <string>

#include <libxml/HTMLparser.h>

#include "base/text_case.hpp"
#include "core/extract/extract.hpp"
#include "core/extract/limits.hpp"
#include "core/extract/text_decode.hpp"
#include "core/extract/xml_reader.hpp"

namespace vandrelle::extract {
namespace {

// Elements that start a new line of text, as a browser lays them out: without the list of terms
// (dl, dt, dd), a table of contents would read "sources.list6.1.1. Syntaxe6.1.2. Dépôts".
constexpr std::string_view kBlockElements[] = {
    "p",     "br",     "h1",         "h2",       "h3",      "h4",      "h5",         "h6",     "hr",
    "li",    "ol",     "tr",         "ul",       "div",     "nav",     "pre",        "main",   "aside",
    "table", "footer", "header",     "address",  "article", "section", "blockquote", "dl",     "dt",
    "dd",    "figure", "figcaption", "fieldset", "details", "summary", "dialog",     "hgroup", "form"};

bool is_block(std::string_view name) {
  for (std::string_view block : kBlockElements)
    if (block == name) return true;
  return false;
}

struct Collector {
  int skip = 0;  // depth inside elements whose content is not text
  std::string out;
};

std::string lower_ascii(const xmlChar* name) {
  return base::ascii_lower(name == nullptr ? "" : reinterpret_cast<const char*>(name));
}

bool skips_content(std::string_view name) { return name == "head" || name == "script" || name == "style"; }

void on_start(void* context, const xmlChar* raw_name, const xmlChar**) {
  auto& c = *static_cast<Collector*>(context);
  const std::string name = lower_ascii(raw_name);
  if (skips_content(name)) {
    ++c.skip;
    return;
  }
  if (c.skip == 0 && is_block(name) && !c.out.empty() && c.out.back() != '\n') c.out.push_back('\n');
}

void on_end(void* context, const xmlChar* raw_name) {
  auto& c = *static_cast<Collector*>(context);
  const std::string name = lower_ascii(raw_name);
  if (skips_content(name) && c.skip > 0) --c.skip;
}

void on_text(void* context, const xmlChar* text, int length) {
  auto& c = *static_cast<Collector*>(context);
  if (c.skip > 0 || c.out.size() > kMaxTextBytes) return;
  c.out.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

// Whether `at` (just past "</") begins the end tag of body or html: the name in any case, then
// white space or ">". Sets `end` past the tag's ">".
bool page_end_tag(std::string_view document, std::size_t at, std::size_t& end) {
  for (std::string_view name : {std::string_view("body"), std::string_view("html")}) {
    if (document.size() - at < name.size()) continue;
    if (base::ascii_lower(document.substr(at, name.size())) != name) continue;
    std::size_t k = at + name.size();
    while (k < document.size() && (document[k] == ' ' || document[k] == '\t' || document[k] == '\n' ||
                                   document[k] == '\r' || document[k] == '\f'))
      ++k;
    if (k < document.size() && document[k] == '>') {
      end = k + 1;
      return true;
    }
  }
  return false;
}

// The document without the end tags of body and html. A browser ignores them and shows what
// follows as part of the body (groff's HTML puts a page's text after "</html>"); the parser would
// end the document there and drop the rest.
std::optional<std::string> without_page_ends(std::string_view document) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t at = document.find("</"); at != std::string_view::npos; at = document.find("</", at + 2)) {
    std::size_t end = 0;
    if (!page_end_tag(document, at + 2, end)) continue;
    if (!out) out.emplace().reserve(document.size());
    out->append(document.substr(copied, at - copied));
    copied = end;
    at = end - 2;
  }
  if (out) out->append(document.substr(copied));
  return out;
}

// The document's text with a line feed before every block, lines otherwise as written.
std::string collect_text(std::string_view whole) {
  const std::optional<std::string> edited = without_page_ends(whole);
  const std::string_view document = edited ? std::string_view(*edited) : whole;
  init_xml();
  htmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.startElement = on_start;
  sax.endElement = on_end;
  sax.characters = on_text;
  sax.ignorableWhitespace = on_text;
  sax.cdataBlock = nullptr;  // script and style bodies arrive as characters and are skipped there
  Collector collector;
  htmlParserCtxtPtr parser =
      htmlCreatePushParserCtxt(&sax, &collector, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (parser == nullptr) return {};
  htmlCtxtUseOptions(parser, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                 HTML_PARSE_NONET | HTML_PARSE_NOIMPLIED | HTML_PARSE_IGNORE_ENC);
  // Fed in pieces: the push parser takes an int length.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  for (std::size_t at = 0; at < document.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, document.size() - at);
    htmlParseChunk(parser, document.data() + at, static_cast<int>(n), 0);
  }
  htmlParseChunk(parser, nullptr, 0, 1);
  htmlFreeParserCtxt(parser);
  cut_utf8(collector.out, kMaxTextBytes);
  return std::move(collector.out);
}

}  // namespace

std::string xhtml_to_text(std::string_view document) {
  const std::string text = collect_text(document);
  std::string out;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = collapse_white_space(std::string_view(text).substr(begin, end - begin));
    if (!line.empty()) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    begin = end + 1;
  }
  return out;
}

std::string extract_html_text(std::string_view path) {
  // A page saved in a legacy encoding is decoded by the same detection as plain text files.
  auto text = read_text_file(path);
  if (!text) return {};
  std::string_view document = *text;
  if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  return collect_text(document);
}

}  // namespace vandrelle::extract
