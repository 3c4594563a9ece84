// extract_office_text: the handler name chooses the reader; every failure ends in empty text.

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "core/extract/extract.hpp"
#include "core/extract/limits.hpp"
#include "core/extract/messages.hpp"
#include "core/extract/text_decode.hpp"
#include "core/platform/read_as_user.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::extract {
namespace {

std::string or_empty(std::expected<std::string, Error> text) {
  return text ? std::move(*text) : std::string();
}

std::mutex g_recognizer_mutex;
std::shared_ptr<const PictureRecognizer> g_recognizer;  // GUARDED_BY(g_recognizer_mutex)

std::shared_ptr<const PictureRecognizer> installed_recognizer() {
  std::lock_guard lock(g_recognizer_mutex);
  return g_recognizer;
}

void warn(std::string_view warning_format, std::string_view path, std::string_view why) {
  base::log(base::LogLevel::warning, "extract", fmt::format(fmt::runtime(warning_format), path, why));
}

// An OCR handler's reader: its text, or its warning and empty text. Without an engine the handler
// warns as for a failed one.
template <typename Reader>
std::string ocr_handler(std::string_view warning_format, std::string_view path, Reader read) {
  const auto recognize = installed_recognizer();
  if (!recognize) {
    warn(warning_format, path, msg::kOcrUnavailable);
    return {};
  }
  auto text = read(*recognize);
  if (!text) {
    warn(warning_format, path, text.error().message);
    return {};
  }
  return std::move(*text);
}

// A picture file: its metadata first, so that an empty file stays silent and a missing one names
// its own reason; then its bytes, which the recognizer decodes (format recognised from the bytes).
std::string image_ocr(std::string_view path) {
  struct stat st {};
  const std::string path_z(path);
  if (::stat(path_z.c_str(), &st) != 0) {
    warn(msg::kImageOcrFailed, path, std::strerror(errno));
    return {};
  }
  if (st.st_size == 0) return {};
  return ocr_handler(msg::kImageOcrFailed, path, [&](const PictureRecognizer& recognize) {
    const auto bytes = read_picture_file(path);
    if (!bytes) return std::expected<std::string, Error>(std::unexpected(bytes.error()));
    Picture picture;
    picture.key = std::string(path);
    picture.encoded = *bytes;
    return recognize(picture);
  });
}

// Only regular files are handed to the readers: the libraries open paths themselves, and a named
// pipe would block the worker until some writer appears, a device would never end.
bool is_regular_file(std::string_view path) {
  struct stat st {};
  const std::string path_z(path);
  return ::stat(path_z.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_ocr_handler(std::string_view handler) {
  return handler == "pdf_ocr_handler" || handler == "docx_ocr_handler" || handler == "xlsx_ocr_handler" ||
         handler == "pptx_ocr_handler" || handler == "image_ocr_handler";
}

std::string run_handler(std::string_view path, std::string_view handler) {
  if (!is_ocr_handler(handler) && !is_regular_file(path)) return {};
  if (handler == "text_handler") return or_empty(read_text_file(path));
  if (handler == "pdf_handler") return or_empty(extract_pdf_page_text(path));
  if (handler == "rtf_handler") return or_empty(extract_rtf_text(path));
  if (handler == "docx_handler") return or_empty(extract_docx_text(path));
  if (handler == "xlsx_handler") return or_empty(extract_plain_xlsx_text(path));
  if (handler == "pptx_handler") return or_empty(extract_plain_pptx_text(path));
  if (handler == "html_handler") return extract_html_text(path);
  if (handler == "epub_handler") return or_empty(extract_epub_text(path));
  if (handler == "fb2_handler") return or_empty(extract_fb2_text(path));
  if (handler == "pdf_ocr_handler")
    return ocr_handler(msg::kPdfOcrFailed, path,
                       [&](const PictureRecognizer& r) { return extract_pdf_text(path, r); });
  if (handler == "docx_ocr_handler")
    return ocr_handler(msg::kDocxOcrFailed, path,
                       [&](const PictureRecognizer& r) { return extract_docx_ocr_text(path, r); });
  if (handler == "xlsx_ocr_handler")
    return ocr_handler(msg::kXlsxOcrFailed, path,
                       [&](const PictureRecognizer& r) { return extract_xlsx_text(path, r); });
  if (handler == "pptx_ocr_handler")
    return ocr_handler(msg::kPptxOcrFailed, path,
                       [&](const PictureRecognizer& r) { return extract_pptx_text(path, r); });
  if (handler == "image_ocr_handler") return image_ocr(path);
  return {};
}

}  // namespace

void set_picture_recognizer(PictureRecognizer recognize) {
  auto next = recognize ? std::make_shared<const PictureRecognizer>(std::move(recognize)) : nullptr;
  std::lock_guard lock(g_recognizer_mutex);
  g_recognizer = std::move(next);
}

std::string extract_office_text(std::string_view path, std::string_view handler) {
  const platform::ReadAsUser identity;
  std::string text = run_handler(path, handler);
  compose_nfc(text);
  cut_utf8(text, kMaxTextBytes);
  return text;
}

std::string extract_text_for_chat(std::string_view path,
                                  const std::unordered_map<std::string, std::string>& ext_to_handler) {
  if (ext_to_handler.empty()) return {};
  const auto found = ext_to_handler.find(path::file_ext_lower(path));
  if (found == ext_to_handler.end()) return {};
  return extract_office_text(path, found->second);
}

}  // namespace vandrelle::extract
