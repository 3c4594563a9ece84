// Whole pictures as people hand them to the reader, with the real engine: pages drawn with
// accented words and turned as a page lies on a scanner (word accuracy against the drawn text, the
// corners found in the picture's own pixels), and a screen capture of an English file dialog (the
// GTK dialog of the context-dialog tests, shown under a virtual X server and captured with
// `import -window root`), whose icons must not come back as ideographs.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/utf8.hpp"
#include "core/ocr/image.hpp"
#include "core/ocr/ocr.hpp"
#include "core/ocr/tests/render.hpp"

namespace vandrelle::ocr {
namespace {

using testing::Page;
using testing::render_lines;
using testing::view_of;

const std::vector<std::string> kAccentedLines = {
    "Grüße aus Köln, café crème und Straße",       "Le naïf garçon mange à Noël près de la forêt",
    "El niño español come piñata mañana temprano", "Zażółć gęślą jaźń, Łódź i Kraków są piękne",
    "Também a canção portuguesa é muito bonita",   "The quarterly report was approved by the board",
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(PagesTest, AccentedPagesAreReadAtEveryTilt) {
  base::set_log_hook({});
  struct Case {
    double angle;
    double floor;  // word accuracy
  };
  // Up to 20 degrees and every quarter turn the page reads as if straight; at 45 degrees the turn
  // back costs a little sharpness.
  const std::vector<Case> cases = {{0, 0.95},  {5, 0.95},  {10, 0.95},  {20, 0.95},
                                   {45, 0.90}, {90, 0.95}, {180, 0.95}, {270, 0.95}};
  std::vector<double> accuracy(cases.size(), 0);
  std::vector<std::string> read(cases.size());
  std::vector<std::string> failures(cases.size());
  EnginePool pool(4);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < cases.size(); ++i)
    workers.emplace_back([&, i] {
      Page page{.width = 1500, .height = 480, .font_px = 30};
      page.angle_degrees = cases[i].angle;
      const RgbImage picture = render_lines(kAccentedLines, page);
      auto regions = pool.ocr_image(view_of(picture));
      if (!regions) {
        failures[i] = regions.error().message();
        return;
      }
      for (const OcrRegion& r : *regions) {
        read[i] += r.text + "\n";
        // The corners are in the picture as given, not in the levelled one.
        for (int k = 0; k < 8; k += 2)
          if (!(r.points[k] >= 0 && r.points[k] <= picture.width - 1 && r.points[k + 1] >= 0 &&
                r.points[k + 1] <= picture.height - 1))
            failures[i] = "corner outside the picture";
        // A line of a page turned a quarter stands upright in the picture.
        const float wide = std::abs(r.points[2] - r.points[0]), tall = std::abs(r.points[7] - r.points[1]);
        if (cases[i].angle == 90 && r.text.size() > 20 && !(tall > wide)) failures[i] = "line not upright";
      }
      accuracy[i] = testing::word_accuracy(joined(kAccentedLines), read[i]);
    });
  for (auto& w : workers) w.join();
  base::reset_log_hook();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::printf("%g degrees: word accuracy %.3f\n", cases[i].angle, accuracy[i]);
    EXPECT_EQ(failures[i], "") << cases[i].angle << " degrees";
    EXPECT_GE(accuracy[i], cases[i].floor) << cases[i].angle << " degrees read:\n" << read[i];
  }
}

// A page of small print (15 px, a page scanned at about 100 dpi) in French, German and Spanish,
// clean and with scanner noise, at every quarter turn. Upside down, such a page read as it lies
// gives a few lines of capitals read as capitals, surely enough to pass for a reading, and the
// orientation detector is seldom sure of print this small: each turn must still read as the upright
// page reads.
const std::vector<std::string> kSmallPrintLines = {
    "Les paramètres de l'interpréteur sont décrits ci-dessous, à l'exception des",
    "options réservées au système. Cette fonctionnalité n'est pas garantie après",
    "la mise à jour : vérifiez la configuration de votre réseau et des dépôts.",
    "Die Größe der Übersicht hängt von der Anzahl der Einträge ab; ältere Pakete",
    "werden während der Aktualisierung gelöscht, sofern keine Abhängigkeiten mehr",
    "bestehen. Für Rückfragen wenden Sie sich bitte an den zuständigen Betreuer.",
    "El número de versión se muestra también en la página de información; según",
    "la configuración, el paquete añade una línea al archivo de registro del año.",
    "Cuando la conexión falla, el programa intentará de nuevo después de un minuto",
    "Le fichier de journal contient la liste complète des opérations effectuées",
    "depuis le démarrage, y compris les erreurs et les avertissements reçus.",
    "Zusätzliche Schlüssel können über die Befehlszeile übergeben werden; häufig",
    "genügt es jedoch, die Voreinstellungen in der Datei zu prüfen und zu ändern.",
    "Los caracteres especiales del nombre se sustituyen automáticamente por guiones",
};

TEST(PagesTest, SmallPrintReadsAtEveryQuarterTurn) {
  base::set_log_hook({});
  struct Case {
    double angle;
    double noise;
  };
  std::vector<Case> cases;
  for (const double noise : {0.0, 20.0})
    for (const double angle : {0.0, 90.0, 180.0, 270.0}) cases.push_back({angle, noise});
  std::vector<double> accuracy(cases.size(), 0);
  std::vector<std::string> read(cases.size()), failures(cases.size());
  EnginePool pool(4);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < cases.size(); ++i)
    workers.emplace_back([&, i] {
      Page page{.width = 760, .height = 420, .font_px = 15, .line_spacing = 1.5, .margin_px = 30};
      page.angle_degrees = cases[i].angle;
      page.noise_sigma = cases[i].noise;
      page.noise_seed = 94 + static_cast<unsigned>(i);
      auto regions = pool.ocr_image(view_of(render_lines(kSmallPrintLines, page)));
      if (!regions) {
        failures[i] = regions.error().message();
        return;
      }
      for (const OcrRegion& r : *regions) read[i] += r.text + "\n";
      accuracy[i] = testing::word_accuracy(joined(kSmallPrintLines), read[i]);
    });
  for (auto& w : workers) w.join();
  base::reset_log_hook();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::printf("%g degrees, noise %g: word accuracy %.3f\n", cases[i].angle, cases[i].noise, accuracy[i]);
    EXPECT_EQ(failures[i], "") << cases[i].angle << " degrees";
    // Accents included: a word read without its accent does not count.
    EXPECT_GE(accuracy[i], 0.95) << cases[i].angle << " degrees, noise " << cases[i].noise << ", read:\n"
                                 << read[i];
  }
}

// A picture turned clockwise by `quarters` quarter turns, as a page put on the scanner sideways or
// upside down.
RgbImage turned(const RgbImage& image, int quarters) {
  RgbImage out;
  const bool sideways = quarters % 2 == 1;
  out.width = sideways ? image.height : image.width;
  out.height = sideways ? image.width : image.height;
  out.pixels.resize(image.pixels.size());
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint32_t tx = x, ty = y;
      if (quarters == 1) tx = image.height - 1 - y, ty = x;
      if (quarters == 2) tx = image.width - 1 - x, ty = image.height - 1 - y;
      if (quarters == 3) tx = y, ty = image.width - 1 - x;
      std::copy_n(image.at(x, y), 3, out.pixels.data() + (static_cast<std::size_t>(ty) * out.width + tx) * 3);
    }
  return out;
}

// The first page of a French and a German manual Debian ships, typeset by groff and rasterised at
// 200 dpi by pdftoppm, read at every quarter turn: each turn reads as the upright page does. The
// reference is the page's own text (pdftotext), which differs from any reading in its running
// heads and hyphens, hence the floor below 95 % for the upright page.
TEST(PagesTest, AManualPageReadsAsUprightAtEveryQuarterTurn) {
  base::set_log_hook({});
  base::testing::TempDir tmp("vandrelle-ocr-manual-");
  struct Manual {
    std::string source;
    std::string reference;
    RgbImage picture;
  };
  std::vector<Manual> manuals;
  for (const char* page : {"fr/man1/dpkg-architecture.1", "de/man1/dpkg-buildpackage.1"}) {
    const std::filesystem::path source =
        std::filesystem::path("/usr/share/man") / (std::string(page) + ".gz");
    if (!std::filesystem::exists(source)) continue;
    const std::filesystem::path pdf = tmp.path() / "page.pdf", text = tmp.path() / "page.txt",
                                png = tmp.path() / "page";
    const std::string commands = fmt::format(
        "zcat '{0}' | groff -man -Tpdf -Kutf8 > '{1}' 2>/dev/null && pdftotext -f 1 -l 1 '{1}' '{2}' && "
        "pdftoppm -f 1 -l 1 -singlefile -r 200 -gray -png '{1}' '{3}'",
        source.string(), pdf.string(), text.string(), png.string());
    if (std::system(commands.c_str()) != 0) continue;
    std::ifstream text_in(text), png_in(png.string() + ".png", std::ios::binary);
    const std::string reference{std::istreambuf_iterator<char>(text_in), {}};
    const std::string bytes{std::istreambuf_iterator<char>(png_in), {}};
    auto picture =
        decode_picture(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(picture.has_value()) << page;
    manuals.push_back({page, reference, std::move(*picture)});
  }
  if (manuals.empty())
    GTEST_SKIP() << "the French and German manuals, groff or poppler-utils are not installed";
  std::vector<std::vector<double>> accuracy(manuals.size(), std::vector<double>(4, 0));
  std::vector<std::vector<std::string>> failures(manuals.size(), std::vector<std::string>(4));
  EnginePool pool(4);
  std::vector<std::thread> workers;
  for (std::size_t m = 0; m < manuals.size(); ++m)
    for (int quarters = 0; quarters < 4; ++quarters)
      workers.emplace_back([&, m, quarters] {
        const RgbImage picture = turned(manuals[m].picture, quarters);
        auto regions = pool.ocr_image(view_of(picture));
        if (!regions) {
          failures[m][quarters] = regions.error().message();
          return;
        }
        std::string read;
        for (const OcrRegion& r : *regions) read += r.text + "\n";
        accuracy[m][quarters] = testing::word_accuracy(manuals[m].reference, read);
      });
  for (auto& w : workers) w.join();
  base::reset_log_hook();
  for (std::size_t m = 0; m < manuals.size(); ++m) {
    std::printf("%s: word accuracy %.3f, %.3f, %.3f, %.3f at 0, 90, 180, 270 degrees\n",
                manuals[m].source.c_str(), accuracy[m][0], accuracy[m][1], accuracy[m][2], accuracy[m][3]);
    EXPECT_GE(accuracy[m][0], 0.80) << manuals[m].source;
    for (int quarters = 0; quarters < 4; ++quarters) {
      EXPECT_EQ(failures[m][quarters], "") << manuals[m].source << " at " << quarters * 90 << " degrees";
      EXPECT_GE(accuracy[m][quarters], accuracy[m][0] - 0.03)
          << manuals[m].source << " at " << quarters * 90 << " degrees";
    }
  }
}

bool holds_ideograph(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t len = std::max<std::size_t>(1, base::utf8_sequence_length(lead));
    char32_t c = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len && at + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
    if ((c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
        c >= 0x20000)
      return true;
    at += len;
  }
  return false;
}

TEST(ScreenTest, AnEnglishDialogReadsWithoutIdeographs) {
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "en_US.UTF-8", 1);
  std::ifstream in(std::string(OCR_TEST_DIR) + "/english_dialog.png", std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto picture = decode_picture(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  ASSERT_TRUE(picture) << picture.error().message();
  base::set_log_hook({});
  auto text = ocr_image_text(view_of(*picture), OcrSource::screen);
  base::reset_log_hook();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_FALSE(holds_ideograph(*text)) << *text;
  for (const char* label : {"Recent", "Desktop", "Other Locations", "Type"})
    EXPECT_NE(text->find(label), std::string::npos) << label << " in\n" << *text;
}

}  // namespace
}  // namespace vandrelle::ocr
