// Text extraction: one file and a handler name in, the file's text out.
//
// The content rules map a file's extension to a handler name; `extract_office_text` runs the reader
// that the name selects and never reports an error: a file that cannot be read, a damaged archive,
// XML that does not parse or a PDF syntax error all give empty text. The caller cannot tell an
// empty document from a failed one. Only the OCR handlers log a warning (target "extract").
//
// Limits on outside input (each a named constant in limits.hpp): a ZIP entry is read to at most
// 256 MiB decompressed whatever its header declares, one file's text is cut at 256 MiB, XML nesting
// stops at libxml2's default depth, form XObjects nest at most 16 deep, and XML that carries a
// document type declaration is refused (no entity can expand).
//
// When the daemon runs elevated, every file is opened with the real user's file-system identity on
// the calling thread (`platform::ReadAsUser`: uid, gid and the account's groups), so a file the real
// user may not read gives empty text.
//
// Every function is thread-safe: calls share no state, and many run at once on the indexing
// run's workers. Results are UTF-8 text owned by the caller.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vandrelle::extract {

// A reader's failure: the text of the library or the reason, for the OCR handlers' warnings.
struct Error {
  std::string message;
};

// The text of `path` by the reader that `handler` names ("text_handler", "pdf_handler",
// "docx_handler", ...; compared as exact bytes). Any other name gives empty text at once.
std::string extract_office_text(std::string_view path, std::string_view handler);

// The chat's entry: looks `file_ext_lower(path)` up in `ext_to_handler` and extracts with the
// handler found; an extension not in the map gives empty text without opening the file.
std::string extract_text_for_chat(std::string_view path,
                                  const std::unordered_map<std::string, std::string>& ext_to_handler);

// The whole file decoded to UTF-8: valid UTF-8 is returned unchanged (a byte-order mark stays);
// otherwise a byte-order mark or the charset detector picks the encoding and malformed sequences
// become U+FFFD. Only the first 256 MiB (kMaxTextBytes) are read, and the text is cut there.
// Errors: opening, size query or reading failed (errno text).
std::expected<std::string, Error> read_text_file(std::string_view path);

// Nothing when `bytes` is absent or not valid UTF-8, else the same bytes.
std::optional<std::string> opt_utf8_str(std::optional<std::string_view> bytes);

// The readers behind the handler names, for callers and tests that want the error.
std::expected<std::string, Error> extract_pdf_page_text(std::string_view path);  // pdf_handler
std::expected<std::string, Error> extract_rtf_text(std::string_view path);
std::expected<std::string, Error> extract_docx_text(std::string_view path);
std::expected<std::string, Error> extract_plain_xlsx_text(std::string_view path);
std::expected<std::string, Error> extract_plain_pptx_text(std::string_view path);
std::expected<std::string, Error> extract_fb2_text(std::string_view path);
std::expected<std::string, Error> extract_epub_text(std::string_view path);
std::string extract_html_text(std::string_view path);

// A picture that a document paints or embeds, handed to the recognizer at the place it sits.
struct Picture {
  std::string key;           // "pdf:{page}:{object}:{generation}", or the picture's entry name
  std::string_view encoded;  // an office picture: the entry's bytes, format unknown
  int width = 0;             // a PDF image: decoded size in pixels...
  int height = 0;
  int components = 0;       // ...1 (grey) or 3 (RGB) bytes per pixel...
  std::string_view pixels;  // ...rows of width * components bytes, no gaps
};
// Recognises the text in one picture. An empty recognizer means "no engine": pictures add nothing
// and nothing is logged; a failure logs the embedded-picture warning and adds nothing.
using PictureRecognizer = std::function<std::expected<std::string, Error>(const Picture&)>;

// The recognizer of the OCR handler names, one per process: the program installs the OCR engine's
// at start (before extraction runs); an empty one uninstalls it. Until one is installed the OCR
// handlers give empty text with their warning and the reason "OCR engine is not available".
// Thread-safe; calls already running keep the recognizer they started with.
void set_picture_recognizer(PictureRecognizer recognize);

// The OCR-aware walkers: the text in reading order with each picture's text placed where the
// picture sits. extract_pdf_text walks every page's content stream itself (falling back to the
// page's own text where the walk finds nothing); the Office walkers follow presentation.xml and
// workbook.xml order. Errors: the document or archive cannot be opened, a part is malformed.
std::expected<std::string, Error> extract_pdf_text(std::string_view path,
                                                   const PictureRecognizer& recognize = {});
std::expected<std::string, Error> extract_pptx_text(std::string_view path,
                                                    const PictureRecognizer& recognize = {});
std::expected<std::string, Error> extract_xlsx_text(std::string_view path,
                                                    const PictureRecognizer& recognize = {});
// The body of a Word document with its pictures' texts (runs joined, tabs and breaks kept).
std::expected<std::string, Error> extract_docx_ocr_text(std::string_view path,
                                                        const PictureRecognizer& recognize = {});

// One HTML or XHTML document as lines of text: one line per block element, white space collapsed,
// no blank lines; head, script, style, comments and declarations give nothing; references decoded.
std::string xhtml_to_text(std::string_view document);

// RTF text (groups, control words, \'hh, \uN with \ucN, skipped destinations) as plain text.
std::string rtf_to_text(std::string_view rtf);

}  // namespace vandrelle::extract
