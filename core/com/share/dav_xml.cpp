#include "core/com/share/dav_xml.hpp"

#include <memory>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace vandrelle::com::share {

namespace {

constexpr std::string_view kDav = "DAV:";

struct DocCloser {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocCloser>;

std::string_view text_of(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

std::string_view ns_of(const xmlNode* node) {
  return node->ns ? text_of(node->ns->href) : std::string_view();
}

bool is_dav(const xmlNode* node, std::string_view name) {
  return node && node->type == XML_ELEMENT_NODE && ns_of(node) == kDav && text_of(node->name) == name;
}

std::vector<const xmlNode*> children(const xmlNode* node) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) out.push_back(child);
  }
  return out;
}

// Parses a body with every loading and substitution option off. Options that are not given stay
// off: no XML_PARSE_NOENT (entities are not substituted), no XML_PARSE_DTDLOAD / DTDATTR /
// DTDVALID (nothing is loaded), and XML_PARSE_NONET forbids the network besides.
std::expected<Doc, XmlRefusal> parse(std::string_view body) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  // A document type declaration is never needed by a WebDAV body; refusing it up front means no
  // entity can be declared, so none can expand.
  if (body.find("<!DOCTYPE") != std::string_view::npos || body.find("<!ENTITY") != std::string_view::npos)
    return std::unexpected(XmlRefusal::malformed);
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> context(xmlNewParserCtxt(), xmlFreeParserCtxt);
  if (!context) return std::unexpected(XmlRefusal::malformed);
  Doc doc(xmlCtxtReadMemory(context.get(), body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // A namespace error (an undeclared prefix, a prefix bound to "") leaves a document behind but
  // makes the body meaningless for WebDAV, whose element names are namespace-qualified.
  if (!doc || !context->wellFormed || !context->nsWellFormed || doc->intSubset || doc->extSubset ||
      !xmlDocGetRootElement(doc.get()))
    return std::unexpected(XmlRefusal::malformed);
  return doc;
}

void collect_props(const xmlNode* prop, std::vector<PropName>& out) {
  for (const xmlNode* child : children(prop))
    out.push_back({std::string(ns_of(child)), std::string(text_of(child->name))});
}

}  // namespace

std::expected<PropfindBody, XmlRefusal> parse_propfind(std::string_view body) {
  PropfindBody out;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  auto doc = parse(body);
  if (!doc) return std::unexpected(doc.error());
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!is_dav(root, "propfind")) return std::unexpected(XmlRefusal::malformed);
  for (const xmlNode* child : children(root)) {
    if (is_dav(child, "allprop")) {
      out.kind = PropfindBody::Kind::allprop;
      return out;
    }
    if (is_dav(child, "propname")) {
      out.kind = PropfindBody::Kind::propname;
      return out;
    }
    if (is_dav(child, "prop")) {
      out.kind = PropfindBody::Kind::prop;
      collect_props(child, out.props);
      return out;
    }
  }
  return std::unexpected(XmlRefusal::malformed);
}

std::expected<std::vector<PropName>, XmlRefusal> parse_proppatch(std::string_view body) {
  auto doc = parse(body);
  if (!doc) return std::unexpected(doc.error());
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!is_dav(root, "propertyupdate")) return std::unexpected(XmlRefusal::malformed);
  std::vector<PropName> out;
  for (const xmlNode* action : children(root)) {
    if (!is_dav(action, "set") && !is_dav(action, "remove")) continue;
    for (const xmlNode* prop : children(action)) {
      if (is_dav(prop, "prop")) collect_props(prop, out);
    }
  }
  return out;
}

std::expected<LockBody, XmlRefusal> parse_lock(std::string_view body) {
  LockBody out;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  auto doc = parse(body);
  if (!doc) return std::unexpected(doc.error());
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!is_dav(root, "lockinfo")) return std::unexpected(XmlRefusal::malformed);
  for (const xmlNode* child : children(root)) {
    if (is_dav(child, "lockscope")) {
      for (const xmlNode* scope : children(child)) out.shared = is_dav(scope, "shared");
    } else if (is_dav(child, "owner")) {
      // The owner's content goes back to the client as it sent it (text and elements), which is
      // what lock discovery is for; the namespace of each element is carried along.
      xmlBuffer* buffer = xmlBufferCreate();
      for (xmlNode* part = child->children; part; part = part->next)
        xmlNodeDump(buffer, doc->get(), part, 0, 0);
      out.owner_xml = std::string(text_of(xmlBufferContent(buffer)));
      xmlBufferFree(buffer);
    }
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string empty_prop_element(const PropName& prop) {
  if (prop.ns == kDav) return "<D:" + prop.name + "/>";
  if (prop.ns.empty()) return "<" + prop.name + " xmlns=\"\"/>";
  return "<P:" + prop.name + " xmlns:P=\"" + xml_escape(prop.ns) + "\"/>";
}

}  // namespace vandrelle::com::share
