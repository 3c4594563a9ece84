// The OCR handler names end to end with the real engine: scanned PDF pages in every encoding that
// scanners write, Word, Excel and PowerPoint packages with pictures, and picture files.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/extract/extract.hpp"
#include "core/extract/tests/fixtures.hpp"
#include "core/ocr/picture.hpp"
#include "core/ocr/tests/render.hpp"

namespace vandrelle::ocr {
namespace {

namespace fx = extract::testing;

// The four strings are spliced into hand-written package parts with +. The namespace declarations
// carry no leading space, so each place that joins them puts a " " in between; without it two
// attributes would run together and the part would not be well-formed XML.
const std::string kXml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
const std::string kR = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
const std::string kA = R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";
const std::string kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// Builds a .rels part that ties the ids used in a document, sheet, drawing or slide to other parts
// of the package. Targets are relative to the folder of the part that owns them: "../media/p.png"
// for ppt/slides/slide1.xml means ppt/media/p.png. Ids and targets go in unescaped, so they must
// not hold quotes, ampersands or angle brackets. Every Type is just "t", so the tests rest on Id
// and Target alone.
std::string rels(const std::vector<std::pair<std::string, std::string>>& id_target) {
  std::string out =
      kXml + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& [id, target] : id_target)
    out += fmt::format(R"(<Relationship Id="{}" Type="t" Target="{}"/>)", id, target);
  return out + "</Relationships>";
}

// Captures log lines (debug and up) for the life of the object.
struct LogCapture {
  std::vector<std::string> lines;
  // The hook holds this object's address, so a capture has to stay where it was built until its
  // destructor takes the hook away. Each text is stored as a string of its own and can be read
  // after the logging call has returned.
  LogCapture() {
    base::set_log_hook([this](const base::LogLine& line) { lines.emplace_back(line.text); },
                       base::LogLevel::debug);
  }
  ~LogCapture() { base::reset_log_hook(); }
  bool has(std::string_view part) const {
    return std::ranges::any_of(lines,
                               [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

class DocumentsTest : public ::testing::Test {
 protected:
  // The recognizer is registered outside the fixture, so TearDown puts an empty one in its place;
  // otherwise it would stay installed for tests that run later in the same process.
  void SetUp() override { install_picture_recognizer(); }
  void TearDown() override { extract::set_picture_recognizer({}); }
  base::testing::TempDir dir_{"ocr-documents-"};
};

// One line of print on a 700 x 120 picture by default. The PDF tests place it with a 500 x 86
// matrix, which keeps its proportions (500 * 120 / 700 = 85.7); change one and the other has to
// follow.
RgbImage scan(const std::string& line, int width = 700) {
  return testing::render_lines({line}, {.width = width, .height = 120, .font_px = 40});
}

// A scanned page drawn by cairo: the picture painted over the whole page, no text of its own.
void write_scanned_pdf(const std::filesystem::path& path, const RgbImage& picture) {
  const std::string png = testing::png_bytes(picture);
  cairo_surface_t* page = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(page);
  // cairo takes a plain function pointer for the stream, so the lambda can capture nothing and the
  // read position travels through the closure argument.
  struct Reader {
    const std::string* bytes;
    std::size_t at = 0;
  } reader{&png};
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->at + length > r->bytes->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, r->bytes->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  // The offset given next is in scaled units. A 700 pixel wide picture is scaled by 0.731 to 512
  // points, and its left edge lands at 50 * 0.731 = 36.6 points, so it ends near 549 on the 612
  // point page.
  cairo_scale(cr, 512.0 / picture.width, 512.0 / picture.width);
  cairo_set_source_surface(cr, image, 50, 100);
  cairo_paint(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(image);
  // Finishing the surface writes the rest of the PDF to disk, which has to happen before the
  // caller opens the file.
  cairo_surface_finish(page);
  cairo_surface_destroy(page);
}

// An image XObject of `picture` in one of the encodings scanners write.
enum class Encoding { dct, one_bit, indexed, cmyk };
// Returns the dictionary and the stream together. The dictionary has to describe exactly the bytes
// the chosen case packs: colour space, bits per component and filter change along with the data.
std::string image_object(const RgbImage& picture, Encoding encoding) {
  std::string data, dict;
  const std::uint32_t w = picture.width, h = picture.height;
  switch (encoding) {
    case Encoding::dct: {
      // OpenCV keeps pixels in blue, green, red order, so the channels are swapped on the way in
      // and the JPEG decodes to the right colours.
      cv::Mat bgr(static_cast<int>(h), static_cast<int>(w), CV_8UC3);
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
          bgr.at<cv::Vec3b>(int(y), int(x)) =
              cv::Vec3b(picture.at(x, y)[2], picture.at(x, y)[1], picture.at(x, y)[0]);
      std::vector<std::uint8_t> jpeg;
      cv::imencode(".jpg", bgr, jpeg);
      data.assign(jpeg.begin(), jpeg.end());
      dict = "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode";
      break;
    }
    case Encoding::one_bit: {
      // PDF image rows start on a byte boundary, so the width is rounded up: 700 pixels take 88
      // bytes, with the last four bits unused.
      const std::uint32_t row = (w + 7) / 8;
      data.assign(static_cast<std::size_t>(row) * h, '\0');
      // The leftmost pixel is the highest bit, and a set bit is white in DeviceGray. Pixel x = 10
      // goes to byte 1 under the mask 0x80 >> 2 = 0x20.
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
          if (picture.at(x, y)[0] >= 128) data[y * row + x / 8] |= static_cast<char>(0x80 >> (x % 8));
      dict = "/ColorSpace /DeviceGray /BitsPerComponent 1";
      break;
    }
    case Encoding::indexed:
      // One byte per pixel, an index into the two-entry palette below: 0 is black, 1 is white.
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) data.push_back(picture.at(x, y)[0] >= 128 ? '\1' : '\0');
      dict = "/ColorSpace [/Indexed /DeviceRGB 1 <000000FFFFFF>] /BitsPerComponent 8";
      break;
    case Encoding::cmyk:
      // Only the black channel is used, and it runs opposite to grey: white paper (255) gives K =
      // 0, black print gives K = 255. The braces build a four-character string, so the zero bytes
      // are kept.
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
          data += std::string{0, 0, 0, static_cast<char>(255 - picture.at(x, y)[0])};
      dict = "/ColorSpace /DeviceCMYK /BitsPerComponent 8";
      break;
  }
  // Length counts the data alone, not the line break before endstream. The data may hold zero
  // bytes; formatting a std::string copies them by size.
  return fmt::format(
      "<< /Type /XObject /Subtype /Image /Width {} /Height {} {} /Length {} >>\nstream\n{}\nendstream", w, h,
      dict, data.size(), data);
}

TEST_F(DocumentsTest, ScannedPdfThroughThePdfHandler) {
  const auto path = dir_ / "scan.pdf";
  write_scanned_pdf(path, scan("Invoice 4711"));
  LogCapture log;
  const std::string text = extract::extract_office_text(path.string(), "pdf_ocr_handler");
  EXPECT_NE(text.find("4711"), std::string::npos) << text;
  // In the summary, decode_failed stands between images and chars when a picture was refused.
  // Matching the two side by side therefore also checks that no failure was counted.
  EXPECT_TRUE(log.has(", images=1, chars=")) << fmt::format("{}", fmt::join(log.lines, "\n"));
}

TEST_F(DocumentsTest, EveryScanEncodingIsDecoded) {
  // Each encoding prints its own words, so text left over from the previous round, which used the
  // same file name, could not satisfy the next check.
  struct Case {
    Encoding encoding;
    const char* word;
  } cases[] = {{Encoding::dct, "Receipt 3902"},
               {Encoding::one_bit, "Fax 5521"},
               {Encoding::indexed, "Palette 6170"},
               {Encoding::cmyk, "Print 7385"}};
  for (const auto& c : cases) {
    const auto path = dir_ / "encoded.pdf";
    fx::write_pdf(path, {"q 500 0 0 86 50 500 cm /Im0 Do Q"}, {}, {image_object(scan(c.word), c.encoding)});
    LogCapture log;
    const std::string text = extract::extract_office_text(path.string(), "pdf_ocr_handler");
    EXPECT_NE(text.find(c.word), std::string::npos) << c.word << ": " << text;
    EXPECT_TRUE(log.has(", images=1, chars=")) << c.word;
  }
}

// Once per page and image: twice on one page is one recognition, the next page reads it again; a
// picture the decoders refuse is counted under its filter chain, an oversized one under its own.
TEST_F(DocumentsTest, PdfPictureRecordAndSummary) {
  const auto path = dir_ / "record.pdf";
  // Both bad pictures carry four bytes of junk under dimensions of thousands of pixels, so neither
  // can add words to the text.
  const std::string refused =
      "<< /Type /XObject /Subtype /Image /Width 9000 /Height 9000 /ColorSpace /DeviceGray /BitsPerComponent "
      "8 "
      "/Filter /JPXDecode /Length 4 >>\nstream\njunk\nendstream";
  const std::string huge =
      "<< /Type /XObject /Subtype /Image /Width 30000 /Height 30000 /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 "
      "/Filter /FlateDecode /Length 4 >>\nstream\njunk\nendstream";
  fx::write_pdf(path,
                {"q 500 0 0 86 50 600 cm /Im0 Do Q q 500 0 0 86 50 300 cm /Im0 Do Q q 10 0 0 10 0 0 cm /Im1 "
                 "Do /Im2 Do Q",
                 "q 500 0 0 86 50 600 cm /Im0 Do Q"},
                {}, {image_object(scan("Twice 2424"), Encoding::dct), refused, huge});
  LogCapture log;
  const std::string text = extract::extract_office_text(path.string(), "pdf_ocr_handler");
  // Three placements give the words three times, although the picture is recognised only twice:
  // the second placement on page one reuses the first result.
  EXPECT_EQ(fx::words_of(text), (std::vector<std::string>{"Twice", "2424", "Twice", "2424", "Twice", "2424"}))
      << text;
  // The filter names are expected in alphabetical order, not in the order of the object list,
  // where the JPXDecode picture comes first.
  EXPECT_TRUE(log.has("pages=2, images=2, decode_failed=2 [FlateDecode=1,JPXDecode=1], chars="))
      << fmt::format("{}", fmt::join(log.lines, "\n"));
  EXPECT_EQ(
      std::ranges::count_if(log.lines, [](const std::string& l) { return l.starts_with("[OCR] inference"); }),
      2);
}

TEST_F(DocumentsTest, WordPictureBetweenItsParagraphs) {
  const auto path = dir_ / "report.docx";
  const std::string body =
      "<w:p><w:r><w:t>Opening paragraph</w:t></w:r></w:p>"
      "<w:p><w:r><w:drawing><a:blip " +
      kA + " " + kR +
      R"( r:embed="rId5"/></w:drawing></w:r></w:p>)"
      "<w:p><w:r><w:t>Closing paragraph</w:t></w:r></w:p>";
  fx::write_zip(path, {{"word/document.xml",
                        kXml + "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>"},
                       {"word/_rels/document.xml.rels", rels({{"rId5", "media/image1.png"}})},
                       {"word/media/image1.png", testing::png_bytes(scan("Quarterly", 400))}});
  // Exact equality pins the picture's place and the single line break on either side of it, with
  // nothing added before or after.
  EXPECT_EQ(extract::extract_office_text(path.string(), "docx_ocr_handler"),
            "Opening paragraph\nQuarterly\nClosing paragraph");
}

TEST_F(DocumentsTest, WorkbookPictureAtItsCell) {
  const auto path = dir_ / "book.xlsx";
  std::string rows;
  // Columns B and C stay empty, which leaves room for a picture anchored between the text in A and
  // the number in D.
  for (int r = 1; r <= 8; ++r)
    rows += fmt::format(
        R"(<row r="{0}"><c r="A{0}" t="inlineStr"><is><t>row{0}</t></is></c><c r="D{0}"><v>{0}</v></c></row>)",
        r);
  const std::string sheet =
      kXml + R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )" + kR +
      "><sheetData>" + rows + R"(</sheetData><drawing r:id="rIdD"/></worksheet>)";
  // Anchor positions count from zero, so column 2 and row 6 mean cell C7. The picture is reached
  // in two steps: the sheet's rIdD leads to the drawing, and the drawing's own rels lead from rId1
  // to the image.
  const std::string drawing =
      kXml + R"(<xdr:wsDr xmlns:xdr="x" )" + kA + " " + kR +
      R"(><xdr:twoCellAnchor><xdr:from><xdr:col>2</xdr:col><xdr:row>6</xdr:row></xdr:from><xdr:pic><xdr:blipFill>)"
      R"(<a:blip r:embed="rId1"/></xdr:blipFill></xdr:pic></xdr:twoCellAnchor></xdr:wsDr>)";
  fx::write_zip(path, {{"xl/worksheets/sheet1.xml", sheet},
                       {"xl/worksheets/_rels/sheet1.xml.rels", rels({{"rIdD", "../drawings/drawing1.xml"}})},
                       {"xl/drawings/drawing1.xml", drawing},
                       {"xl/drawings/_rels/drawing1.xml.rels", rels({{"rId1", "../media/chart.png"}})},
                       {"xl/media/chart.png", testing::png_bytes(scan("Margin 3366", 500))}});
  const std::string text = extract::extract_office_text(path.string(), "xlsx_ocr_handler");
  // The picture's text comes after A7 ("row7") and before D7 ("7"), on a line of its own that
  // splits the row.
  EXPECT_NE(text.find("row7\t\nMargin 3366\n7\t\n"), std::string::npos) << text;
}

TEST_F(DocumentsTest, SlidePictureAfterItsText) {
  const auto path = dir_ / "deck.pptx";
  // The p prefix is bound to the short name "p" instead of the presentation namespace, so the
  // handler has to find the slide's elements without that address.
  const std::string slide =
      kXml + "<p:sld xmlns:p=\"p\" " + kA + " " + kR +
      "><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>Agenda</a:t></a:r></a:p></p:txBody></p:sp>"
      R"(<p:pic><p:blipFill><a:blip r:embed="rIdP"/></p:blipFill></p:pic></p:spTree></p:cSld></p:sld>)";
  fx::write_zip(path, {{"ppt/slides/slide1.xml", slide},
                       {"ppt/slides/_rels/slide1.xml.rels", rels({{"rIdP", "../media/p.png"}})},
                       {"ppt/media/p.png", testing::png_bytes(scan("Roadmap 9090", 500))}});
  const std::string text = extract::extract_office_text(path.string(), "pptx_ocr_handler");
  EXPECT_NE(text.find("Agenda\nRoadmap 9090"), std::string::npos) << text;
}

TEST_F(DocumentsTest, PictureFilesThroughTheImageHandler) {
  const auto png = dir_ / "scan.png";
  testing::write_png(png, scan("Picture 1234"));
  EXPECT_EQ(extract::extract_office_text(png.string(), "image_ocr_handler"), "Picture 1234");
  // An empty file is silent; a file that is not a picture warns with the decoder's reason.
  fx::write_file(dir_ / "empty.png", "");
  fx::write_file(dir_ / "text.png", "not a picture");
  // Capture starts only after the good picture has been read, so its log lines stay out and the
  // whole list can be compared below. That comparison also proves that the empty file logs
  // nothing, even at debug level.
  LogCapture log;
  EXPECT_EQ(extract::extract_office_text((dir_ / "empty.png").string(), "image_ocr_handler"), "");
  EXPECT_EQ(extract::extract_office_text((dir_ / "text.png").string(), "image_ocr_handler"), "");
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "Image OCR failed for " + (dir_ / "text.png").string() +
                ": Preprocessing error: the picture's format is not recognised or its data is damaged"}));
}

}  // namespace
}  // namespace vandrelle::ocr
