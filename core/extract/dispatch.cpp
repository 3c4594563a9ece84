// extract_office_text: the handler name chooses the reader; every failure ends in empty text.

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "core/extract/extract.hpp"
#include "core/extract/fs_identity.hpp"
#include "core/extract/limits.hpp"
#include "core/extract/messages.hpp"
#include "core/extract/text_decode.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::extract {
namespace {

std::string or_empty(std::expected<std::string, Error> text) {
  return text ? std::move(*text) : std::string();
}

// The OCR handlers: recognition of pictures comes with the OCR engine, which this build does not
// carry yet. Until it does, these names give empty text with their warning, as for a failed engine.
std::string ocr_unavailable(std::string_view warning_format, std::string_view path) {
  base::log(base::LogLevel::warning, "extract",
            fmt::format(fmt::runtime(warning_format), path, msg::kOcrUnavailable));
  return {};
}

// A picture file: its metadata first, so that an empty file stays silent and a missing one names
// its own reason, as they will once recognition is built in.
std::string image_ocr(std::string_view path) {
  struct stat st {};
  const std::string path_z(path);
  if (::stat(path_z.c_str(), &st) != 0) {
    base::log(base::LogLevel::warning, "extract",
              fmt::format(fmt::runtime(msg::kImageOcrFailed), path, std::strerror(errno)));
    return {};
  }
  if (st.st_size == 0) return {};
  return ocr_unavailable(msg::kImageOcrFailed, path);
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
  if (handler == "pdf_ocr_handler") return ocr_unavailable(msg::kPdfOcrFailed, path);
  if (handler == "docx_ocr_handler") return ocr_unavailable(msg::kDocxOcrFailed, path);
  if (handler == "xlsx_ocr_handler") return ocr_unavailable(msg::kXlsxOcrFailed, path);
  if (handler == "pptx_ocr_handler") return ocr_unavailable(msg::kPptxOcrFailed, path);
  if (handler == "image_ocr_handler") return image_ocr(path);
  return {};
}

}  // namespace

std::string extract_office_text(std::string_view path, std::string_view handler) {
  const RealUserFsIdentity identity;
  std::string text = run_handler(path, handler);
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
