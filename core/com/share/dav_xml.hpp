// The XML bodies of WebDAV requests (PROPFIND, PROPPATCH, LOCK) and the writing of replies.
//
// Request bodies are outside input: they are parsed without network access, without loading or
// reading any document type definition and without substituting entities; a body that declares a
// document type at all is refused, which rules out entity expansion and external entities alike.
// Callers cap the body's size before parsing. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::com::share {

struct PropName {
  std::string ns;  // namespace URI, "" for none
  std::string name;

  bool operator==(const PropName&) const = default;
};

struct PropfindBody {
  enum class Kind : std::uint8_t { allprop, propname, prop } kind = Kind::allprop;
  std::vector<PropName> props;  // for Kind::prop
};

struct LockBody {
  bool shared = false;
  std::string owner_xml;  // the owner element's content as received, re-serialised
};

enum class XmlRefusal : std::uint8_t { malformed };

// An empty body means allprop.
std::expected<PropfindBody, XmlRefusal> parse_propfind(std::string_view body);
// Every property named under set or remove, in document order.
std::expected<std::vector<PropName>, XmlRefusal> parse_proppatch(std::string_view body);
// An empty body is a lock refresh.
std::expected<LockBody, XmlRefusal> parse_lock(std::string_view body);

// Text escaped for XML character data and attribute values.
std::string xml_escape(std::string_view text);
// An empty element of the property, with its namespace declared on it ("<P:x xmlns:P=.../>").
std::string empty_prop_element(const PropName& prop);

}  // namespace vandrelle::com::share
