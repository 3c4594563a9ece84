// Every text this module writes, byte for byte in one place.
#pragma once

#include <string_view>

namespace vandrelle::extract::msg {

// Warnings of the OCR handlers: the file's path as given, then the error's text.
inline constexpr std::string_view kPdfOcrFailed = "PDF OCR failed for {}: {}";
inline constexpr std::string_view kDocxOcrFailed = "DOCX OCR failed for {}: {}";
inline constexpr std::string_view kXlsxOcrFailed = "XLSX OCR failed for {}: {}";
inline constexpr std::string_view kPptxOcrFailed = "PPTX OCR failed for {}: {}";
inline constexpr std::string_view kImageOcrFailed = "Image OCR failed for {}: {}";
// The error text of the OCR handlers while no engine is built in.
inline constexpr std::string_view kOcrUnavailable = "OCR engine is not available";
// Warnings of the readers that place pictures' texts: the picture's key or entry name, the error.
inline constexpr std::string_view kEmbeddedImageOcrFailed = "Embedded image OCR failed for {}: {}";
inline constexpr std::string_view kEmbeddedPdfImageOcrFailed = "Embedded PDF image OCR failed for {}: {}";
// The PDF walker's warnings.
inline constexpr std::string_view kPageFontsUnreadable = "Could not read PDF page fonts: {}";
inline constexpr std::string_view kFontEncodingUnreadable = "Could not read PDF font encoding: {}";
inline constexpr std::string_view kPageWalkFailed = "Ordered PDF OCR extraction failed for page {}: {}";
inline constexpr std::string_view kNoFontOnPage = "Could not decode PDF text on page {}";
inline constexpr std::string_view kDecodeFailedOnPage = "PDF text decoding failed on page {}: {}";
// Info lines while the native log is on.
inline constexpr std::string_view kPdfOcrStart = "PDF OCR start: path={}, pages={}";
inline constexpr std::string_view kPdfOcrFinish = "PDF OCR finish: path={}, pages={}, {}, chars={}";
// The EPUB reader's own error.
inline constexpr std::string_view kEpubPackagePathMissing = "EPUB package path is missing";

}  // namespace vandrelle::extract::msg
