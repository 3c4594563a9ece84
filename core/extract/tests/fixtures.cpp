/*
 * Writes ZIP, PDF and raw files to disk as test input and splits text into words for comparison.
 * The hand-built PDF path numbers its objects before it formats them, joins them in memory,
 * records where each one starts and hands the finished bytes to the raw file writer. Object text
 * made by grey_image can be passed in as one of that PDF's images. The cairo path leaves the PDF
 * structure to cairo and only places lines of text. A writer that detects a failure throws
 * std::runtime_error naming the path or the entry.
 */
#include "core/extract/tests/fixtures.hpp"

#include <fstream>
#include <stdexcept>

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <zip.h>

namespace vandrelle::extract::testing {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Binary mode keeps line feeds as they are, so the byte offsets write_pdf computes in memory
  // also hold in the file.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open ends up here too, because writing to an unopened stream leaves it in a failed
  // state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_zip(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  // ZIP_TRUNCATE drops the entries of an archive already at this path, so only the given ones end
  // up in it.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path.string());
  for (const auto& [name, content] : entries) {
    // libzip reads the buffers at zip_close; `entries` outlives it.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("cannot add " + name);
  }
  // Adding entries only queues them; the data is compressed and written here, so most I/O errors
  // show up at this call.
  if (zip_close(archive) != 0) throw std::runtime_error("cannot close " + path.string());
}

std::string grey_image(int width, int height, unsigned char grey) {
  // One byte per pixel without row padding: 4 x 2 gives 8 bytes, which is also the Length written
  // below.
  const std::string pixels(static_cast<std::size_t>(width * height), static_cast<char>(grey));
  return fmt::format(
      "<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray /BitsPerComponent 8 "
      "/Length {} >>\nstream\n{}\nendstream",
      width, height, pixels.size(), pixels);
}

void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages,
               const std::vector<PdfForm>& forms, const std::vector<std::string>& images) {
  // Objects: 1 catalog, 2 page tree, 3 font, then each form, each image, then a page and its
  // content per page.
  std::vector<std::string> objects;
  // An object's number is its index in this vector plus one, so the order of the push_back calls
  // must match the numbers computed below.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  const int first_form = 4;
  const int first_image = first_form + static_cast<int>(forms.size());
  // Each page takes two numbers. With one form and two images, first_image is 5, first_page is 7,
  // and the second page is object 9 with its content in 10.
  const int first_page = first_image + static_cast<int>(images.size());
  std::string kids;
  // The page tree is object 2 and comes before the pages, so it refers to them by computed number.
  for (std::size_t i = 0; i < pages.size(); ++i)
    kids += fmt::format("{} 0 R ", first_page + 2 * static_cast<int>(i));
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::string xobjects;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    xobjects += fmt::format("/Fm{} {} 0 R ", i, first_form + static_cast<int>(i));
    // Inside a form, /Fm0 is the first form whichever form is being written, so the first form can
    // paint itself.
    objects.push_back(fmt::format(
        "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Matrix {} /Resources << /Font << /F1 3 0 R >> "
        "/XObject << /Fm0 {} 0 R >> >> /Length {} >>\nstream\n{}\nendstream",
        forms[i].matrix, first_form, forms[i].content.size(), forms[i].content));
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    xobjects += fmt::format("/Im{} {} 0 R ", i, first_image + static_cast<int>(i));
    objects.push_back(images[i]);
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const int content_object = first_page + 2 * static_cast<int>(i) + 1;
    // Object 1 is the catalog, a plain dictionary. The page's own content object is still written,
    // which keeps the numbering intact.
    const bool broken = pages[i] == "BROKEN";
    objects.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                    ">> /XObject << {}>> "
                    ">> /Contents {} 0 R >>",
                    xobjects, broken ? 1 : content_object));
    objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", pages[i].size(), pages[i]));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at its "N 0 obj" line; the first is 9, the
    // length of the header.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  // The count includes entry 0, the head of the free list, hence the plus one here and in the
  // trailer's Size.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Each entry must be exactly 20 bytes, since readers find entries by multiplication; the space
  // before the line feed is part of that.
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  write_file(path, out);
}

void write_cairo_pdf(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  for (const auto& lines : pages) {
    // Cairo's y grows downwards, so the baselines are 72, 88, 104 and so on from the top edge.
    double y = 72;
    for (const std::string& line : lines) {
      cairo_move_to(cr, 72, y);
      cairo_show_text(cr, line.c_str());
      y += 16;
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the PDF, so the status is read after it and before the
  // surface is destroyed.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  // Fontconfig keeps its configuration for the process; releasing it here keeps leak checkers
  // (the sanitizer builds) from reporting it against the test.
  cairo_debug_reset_static_data();
  FcFini();
  // Thrown only after the clean-up, so a failure leaks nothing.
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo could not write " + path.string());
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    // Bytes of a multi-byte UTF-8 character never equal these, so accented words stay whole, and a
    // no-break space does not split.
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace vandrelle::extract::testing
