// XML as the readers see it (libxml2, private to this module): a pull stream of events for the
// Office parts and a whole tree for books and package documents.
//
// Both refuse a document that carries a document type declaration (so no entity is ever declared,
// let alone expanded), load nothing from the network, and keep libxml2's default nesting limit.
// Element and attribute tests use local names: the part of the qualified name after the first ":".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include "core/extract/extract.hpp"
#include "core/extract/zip_archive.hpp"

namespace vandrelle::extract {

enum class XmlEvent { start, end, empty, text, done, error };

class XmlStream {
 public:
  // Borrows `bytes` for the stream's lifetime.
  explicit XmlStream(std::string_view bytes);
  // Pulls the document from `entry` piece by piece (borrowed for the stream's lifetime); a read
  // error of the entry ends the stream with that error.
  explicit XmlStream(ZipArchive::EntryReader& entry);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // The next event; `done` at the end, `error` (sticky) on malformed XML or a DOCTYPE.
  XmlEvent next();
  // For start, end and empty: the element's local name. For text: the character data (text and
  // CDATA, references resolved, line ends normalised).
  std::string_view local_name() const;
  std::string_view text() const;
  // The first attribute whose whole qualified name equals `qname`.
  std::optional<std::string> attr_by_qname(std::string_view qname);
  // The first attribute whose local name equals `name` ignoring ASCII case.
  std::optional<std::string> attr_by_local_name(std::string_view name);
  Error error() const { return Error{error_}; }

 private:
  static int pull(void* context, char* buffer, int length);
  void start(xmlTextReaderPtr reader);

  xmlTextReaderPtr reader_ = nullptr;
  ZipArchive::EntryReader* entry_ = nullptr;
  std::string error_;
  bool failed_ = false;
};

struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// The whole document as a tree. Errors: malformed XML, or a document type declaration.
std::expected<XmlDoc, Error> parse_xml_tree(std::string_view text);

// The element's local name (libxml2 keeps prefixes apart, so this is node->name).
std::string_view node_name(const xmlNode* node);
// The text of an element: the content of its first child when that child is a text node.
std::optional<std::string_view> first_text(const xmlNode* element);
// An attribute by local name, exact.
std::optional<std::string> node_attr(const xmlNode* element, const char* name);

// Local name of a qualified name: the part after the first ":".
std::string_view local_part(std::string_view qname);

// libxml2's one-time set-up, safe to call from any thread.
void init_xml();

}  // namespace vandrelle::extract
