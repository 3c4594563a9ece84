// FictionBook 2 and EPUB books.

#include <string>
#include <unordered_map>

#include "base/utf8.hpp"
#include "core/extract/extract.hpp"
#include "core/extract/limits.hpp"
#include "core/extract/messages.hpp"
#include "core/extract/text_decode.hpp"
#include "core/extract/xml_reader.hpp"
#include "core/extract/zip_archive.hpp"

namespace vandrelle::extract {
namespace {

// Names that end the descent in collect_fb2_blocks: the whole subtree becomes one paragraph, so a
// title holding two p elements, "One" and "Two", gives the single line "One Two", and each table
// cell stands as a paragraph of its own.
bool is_paragraph(std::string_view name) {
  return name == "p" || name == "v" || name == "td" || name == "th" || name == "title" ||
         name == "subtitle" || name == "text-author";
}

// Appends the element's own text as it stands and only nested elements collapsed, so the caller
// has to collapse the result once more, as collect_subtree_text does.
void collect_subtree_raw(const xmlNode* element, std::string& out) {
  bool after_element = false;
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      // Skipping an image leaves after_element as it was, so two elements with only an image
      // between them still get their space.
      if (node_name(child) == "image") continue;
      // Each nested element is collapsed on its own. Two elements side by side are set off by a
      // space: a title's two paragraphs written without white space between them are two words,
      // not one; emphasis inside a word ("<emphasis>W</emphasis>ord") stays one word.
      std::string inner;
      collect_subtree_raw(child, inner);
      if (after_element) out.push_back(' ');
      out.append(collapse_white_space(inner));
      after_element = true;
      continue;
    } else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content != nullptr) out.append(reinterpret_cast<const char*>(child->content));
    }
    // Any other node between two elements clears the flag; if it is white space text, that text
    // already separates the words.
    after_element = false;
  }
}

std::string collect_subtree_text(const xmlNode* element) {
  std::string raw;
  collect_subtree_raw(element, raw);
  return collapse_white_space(raw);
}

void append_paragraph(std::string& out, std::string_view piece) {
  piece = trim_unicode(piece);
  if (piece.empty()) return;
  // The check for an existing break keeps an empty-line element followed by a paragraph from
  // giving two breaks in a row; the first paragraph gets none.
  if (!out.empty() && !out.ends_with("\n\n")) out.append("\n\n");
  out.append(piece);
}

// Walks down to paragraph elements in document order. Text lying directly in a container such as a
// section is dropped, because only element children are followed, and containers at depth 256 or
// deeper add nothing.
void collect_fb2_blocks(const xmlNode* element, std::string& out, int depth) {
  const std::string_view name = node_name(element);
  if (is_paragraph(name)) {
    append_paragraph(out, collect_subtree_text(element));
  } else if (name == "empty-line") {
    if (!out.empty() && !out.ends_with("\n\n")) out.append("\n\n");
  } else if (depth < 256) {  // the tree is already bounded by the parser; this keeps the stack so too
    for (const xmlNode* child = element->children; child != nullptr; child = child->next)
      if (child->type == XML_ELEMENT_NODE) collect_fb2_blocks(child, out, depth + 1);
  }
}

// Searches `node`, its following siblings and their subtrees in document order, a parent before
// its children. A null `node` gives null, so the root of an empty document can be passed in
// directly.
const xmlNode* first_element(const xmlNode* node, std::string_view name) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (node_name(node) == name) return node;
    if (const xmlNode* found = first_element(node->children, name)) return found;
  }
  return nullptr;
}

// Visits matches in document order, which extract_epub_text relies on for chapter order. The
// children of a match are searched too.
void for_each_element(const xmlNode* node, std::string_view name, const auto& visit) {
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (node_name(node) == name) visit(node);
    for_each_element(node->children, name, visit);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept literally: "a%20b" becomes "a b", while "50%" and
// "%zz" stay unchanged. The decoded bytes may form invalid UTF-8, so chapter_entry checks the
// result.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The archive entry a spine href names, relative to the package document's folder; nullopt for
// absolute paths and for ".." that would climb above the archive's root.
std::optional<std::string> chapter_entry(std::string_view base, std::string_view href) {
  // The query and fragment are cut before decoding, so an escaped "%23" remains a '#' in the entry
  // name. Without either mark, find_first_of gives npos and substr keeps the whole href.
  href = href.substr(0, href.find_first_of("?#"));
  const std::string decoded = percent_decode(href);
  if (!base::is_valid_utf8(decoded)) return std::nullopt;
  if (decoded.starts_with('/')) return std::nullopt;
  std::string joined = base.empty() ? decoded : std::string(base) + "/" + decoded;
  // The parts are views into `joined`, which must stay alive and unchanged until `out` is built.
  // With base "OEBPS", the href "../Text/a%20b.xhtml#n1" joins to "OEBPS/../Text/a b.xhtml"; ".."
  // removes "OEBPS" and the result is "Text/a b.xhtml".
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i != 0) out.push_back('/');
    out.append(kept[i]);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::expected<std::string, Error> extract_fb2_text(std::string_view path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kMaxZipEntryBytes) return std::unexpected(Error{"book larger than 256 MiB"});
  auto doc = parse_xml_tree(*text);
  if (!doc) return std::unexpected(doc.error());
  std::string out;
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (root != nullptr) {
    // Only body elements directly under the root are read, so a title elsewhere in the document
    // stays out of the text. Several bodies share `out` and follow one another as paragraphs.
    for (const xmlNode* child = root->children; child != nullptr; child = child->next)
      if (child->type == XML_ELEMENT_NODE && node_name(child) == "body") collect_fb2_blocks(child, out, 0);
  }
  // Trimming removes the break that a closing empty-line element leaves at the end.
  return std::string(trim_unicode(out));
}

// Goes from the container to the package document, then through its manifest and spine to the
// chapters. A failure in the container or package fails the whole book; a spine entry that cannot
// be resolved or read is skipped.
std::expected<std::string, Error> extract_epub_text(std::string_view path) {
  auto zip = ZipArchive::open(path);
  if (!zip) return std::unexpected(zip.error());
  auto container_text = zip->read_utf8("META-INF/container.xml");
  if (!container_text) return std::unexpected(container_text.error());
  auto container = parse_xml_tree(*container_text);
  if (!container) return std::unexpected(container.error());
  const xmlNode* rootfile = first_element(xmlDocGetRootElement(container->get()), "rootfile");
  const auto package_path = rootfile != nullptr ? node_attr(rootfile, "full-path") : std::nullopt;
  if (!package_path) return std::unexpected(Error{std::string(msg::kEpubPackagePathMissing)});
  auto package_text = zip->read_utf8(*package_path);
  if (!package_text) return std::unexpected(package_text.error());
  auto package = parse_xml_tree(*package_text);
  if (!package) return std::unexpected(package.error());
  // Manifest hrefs are relative to the package document's folder: "OEBPS/content.opf" gives the
  // base "OEBPS", and a package at the archive's root gives an empty one.
  const std::size_t slash = package_path->rfind('/');
  const std::string base = slash == std::string::npos ? std::string() : package_path->substr(0, slash);
  const xmlNode* root = xmlDocGetRootElement(package->get());

  std::vector<std::string> pieces;
  if (const xmlNode* title = first_element(root, "title")) {
    const auto text = first_text(title);
    if (text && !trim_unicode(*text).empty()) pieces.emplace_back(trim_unicode(*text));
  }
  // Maps item id to href, and is filled before the spine is walked because itemrefs name chapters
  // only by id. If an id repeats, the last href wins.
  std::unordered_map<std::string, std::string> manifest;
  for_each_element(root, "item", [&](const xmlNode* item) {
    auto id = node_attr(item, "id");
    auto href = node_attr(item, "href");
    if (id && href) manifest[*id] = std::move(*href);
  });
  std::size_t total = 0;
  for_each_element(root, "itemref", [&](const xmlNode* itemref) {
    // Tested before a chapter is read, so the one that crosses the limit is still kept whole and
    // the result can exceed kMaxTextBytes; extract_office_text makes the exact cut. The return
    // leaves only this visit, and later itemrefs return here as well.
    if (total > kMaxTextBytes) return;
    const auto idref = node_attr(itemref, "idref");
    if (!idref) return;
    const auto found = manifest.find(*idref);
    if (found == manifest.end()) return;
    const auto entry = chapter_entry(base, found->second);
    if (!entry) return;
    auto chapter = zip->read_utf8(*entry);
    if (!chapter) return;  // one bad chapter costs only itself
    std::string text(trim_unicode(xhtml_to_text(*chapter)));
    if (text.empty()) return;
    total += text.size();
    pieces.push_back(std::move(text));
  });
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out.append("\n\n");
    out.append(pieces[i]);
  }
  return out;
}

}  // namespace vandrelle::extract
