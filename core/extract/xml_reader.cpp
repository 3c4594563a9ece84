#include "core/extract/xml_reader.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "base/text_case.hpp"

namespace vandrelle::extract {
namespace {

std::string_view view(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

// libxml2 reports through per-thread handlers; the readers want silence and a refusal instead.
void ignore_structured(void*, xmlErrorPtr) {}
void ignore_reader_error(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}

// Every text reaching the parsers is UTF-8 already (package parts are checked, books decoded by
// read_text_file), so the declaration's encoding is not consulted: a FictionBook saved as
// windows-1251 says so, and decoding its converted text a second time would garble every letter.
constexpr int kParseOptions =
    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA | XML_PARSE_IGNORE_ENC;

// A DOCTYPE could declare entities; the readers refuse the whole document instead of deciding
// which entities are harmless.
void refuse_internal_subset(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  parser->_private = reinterpret_cast<void*>(1);
  xmlStopParser(parser);
}

}  // namespace

void init_xml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

std::string_view local_part(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

XmlStream::XmlStream(std::string_view bytes) {
  init_xml();
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    reader_ = nullptr;
    failed_ = true;
    error_ = "document too large";
    return;
  }
  start(xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8", kParseOptions));
}

XmlStream::XmlStream(ZipArchive::EntryReader& entry) : entry_(&entry) {
  init_xml();
  start(xmlReaderForIO(&XmlStream::pull, nullptr, this, nullptr, "UTF-8", kParseOptions));
}

void XmlStream::start(xmlTextReaderPtr reader) {
  reader_ = reader;
  if (reader_ == nullptr) {
    failed_ = true;
    error_ = "cannot start the XML reader";
    return;
  }
  xmlTextReaderSetErrorHandler(reader_, ignore_reader_error, nullptr);
  xmlTextReaderSetStructuredErrorHandler(reader_, ignore_structured, nullptr);
}

int XmlStream::pull(void* context, char* buffer, int length) {
  auto* self = static_cast<XmlStream*>(context);
  auto got = self->entry_->read(buffer, static_cast<std::size_t>(std::max(length, 0)));
  if (!got) {
    // Remembered here; the reader then fails, and next() reports this reason instead of its own.
    self->error_ = got.error().message;
    return -1;
  }
  return static_cast<int>(*got);
}

XmlStream::~XmlStream() {
  if (reader_ != nullptr) xmlFreeTextReader(reader_);
}

XmlEvent XmlStream::next() {
  if (failed_) return XmlEvent::error;
  for (;;) {
    const int status = xmlTextReaderRead(reader_);
    if (status == 0) return XmlEvent::done;
    if (status < 0) {
      failed_ = true;
      if (error_.empty()) error_ = "malformed XML";
      return XmlEvent::error;
    }
    switch (xmlTextReaderNodeType(reader_)) {
      case XML_READER_TYPE_ELEMENT:
        return xmlTextReaderIsEmptyElement(reader_) ? XmlEvent::empty : XmlEvent::start;
      case XML_READER_TYPE_END_ELEMENT:
        return XmlEvent::end;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        return XmlEvent::text;
      case XML_READER_TYPE_DOCUMENT_TYPE:
        failed_ = true;
        error_ = "document type declarations are refused";
        return XmlEvent::error;
      default:
        continue;
    }
  }
}

std::string_view XmlStream::local_name() const { return view(xmlTextReaderConstLocalName(reader_)); }

std::string_view XmlStream::text() const { return view(xmlTextReaderConstValue(reader_)); }

std::optional<std::string> XmlStream::attr_by_qname(std::string_view qname) {
  std::optional<std::string> found;
  if (xmlTextReaderMoveToFirstAttribute(reader_) != 1) return found;
  do {
    if (view(xmlTextReaderConstName(reader_)) == qname) {
      found = std::string(view(xmlTextReaderConstValue(reader_)));
      break;
    }
  } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
  xmlTextReaderMoveToElement(reader_);
  return found;
}

std::optional<std::string> XmlStream::attr_by_local_name(std::string_view name) {
  std::optional<std::string> found;
  if (xmlTextReaderMoveToFirstAttribute(reader_) != 1) return found;
  do {
    if (base::ascii_iequals(local_part(view(xmlTextReaderConstName(reader_))), name)) {
      found = std::string(view(xmlTextReaderConstValue(reader_)));
      break;
    }
  } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
  xmlTextReaderMoveToElement(reader_);
  return found;
}

std::expected<XmlDoc, Error> parse_xml_tree(std::string_view text) {
  init_xml();
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(Error{"document too large"});
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(xmlNewParserCtxt(), &xmlFreeParserCtxt);
  if (!parser) return std::unexpected(Error{"cannot start the XML parser"});
  parser->sax->internalSubset = refuse_internal_subset;
  XmlDoc doc(xmlCtxtReadMemory(parser.get(), text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                               kParseOptions));
  if (parser->_private != nullptr) return std::unexpected(Error{"document type declarations are refused"});
  if (!doc || !parser->wellFormed) return std::unexpected(Error{"malformed XML"});
  return doc;
}

std::string_view node_name(const xmlNode* node) { return view(node->name); }

std::optional<std::string_view> first_text(const xmlNode* element) {
  const xmlNode* child = element->children;
  if (child == nullptr || (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE))
    return std::nullopt;
  return view(child->content);
}

std::optional<std::string> node_attr(const xmlNode* element, const char* name) {
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    if (view(attr->name) != name) continue;
    xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(attr));
    std::string out(view(value));
    xmlFree(value);
    return out;
  }
  return std::nullopt;
}

}  // namespace vandrelle::extract
