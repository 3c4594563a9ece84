// Documents made by the tests themselves: ZIP packages from XML strings (libzip), PDFs written by
// hand operator by operator, and PDFs drawn by cairo with a real font. Nothing is downloaded.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vandrelle::extract::testing {

void write_file(const std::filesystem::path& path, std::string_view bytes);

// A ZIP archive holding `entries` (name, content) in that order, deflated.
void write_zip(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries);

// A form XObject that pages may paint as /Fm0, /Fm1, ... in the order given.
struct PdfForm {
  std::string content;
  std::string matrix = "[1 0 0 1 0 0]";
};

// A PDF whose pages have the given content streams, each page 612 x 792 with the font /F1
// (Helvetica, WinAnsiEncoding) and the forms as XObjects. A page content of "BROKEN" makes that
// page's Contents a reference to an object that is not a stream.
// `images` are whole object texts of image XObjects, painted as /Im0, /Im1, ...
void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages,
               const std::vector<PdfForm>& forms = {}, const std::vector<std::string>& images = {});

// The object text of a grey image XObject of `width` x `height` pixels, all of value `grey`.
std::string grey_image(int width, int height, unsigned char grey);

// A PDF drawn by cairo: each page holds its lines at 12 pt DejaVu Sans, one per 16 pt from the top.
void write_cairo_pdf(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& pages);

// The words of a text (split at ASCII white space).
std::vector<std::string> words_of(std::string_view text);

}  // namespace vandrelle::extract::testing
