// Recognition with the real engine on pictures the tests draw: Latin and Chinese lines, corners in
// the picture's pixels, pixel layouts, picture files decoded from memory with their size checked,
// and the character error rate against the recognition command on the same pictures.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/ocr/ocr.hpp"
#include "core/ocr/tests/render.hpp"

namespace vandrelle::ocr {
namespace {

using testing::render_lines;
using testing::view_of;

TEST(RecognitionTest, ReadsLinesWithTheirCornersInOrder) {
  std::vector<std::string> logged;
  base::set_log_hook([&](const base::LogLine& line) { logged.emplace_back(line.text); });
  const RgbImage page = render_lines({"Invoice 4711", "Quarterly report 2026"});
  auto regions = ocr_image(view_of(page));
  base::reset_log_hook();
  ASSERT_TRUE(regions) << regions.error().message();
  ASSERT_EQ(regions->size(), 2u);
  EXPECT_EQ((*regions)[0].text, "Invoice 4711");
  EXPECT_EQ((*regions)[1].text, "Quarterly report 2026");
  for (const OcrRegion& r : *regions) {
    EXPECT_GE(r.confidence, 0.5F);
    // Corners clockwise from the top-left, inside the picture, around the line (margin 40 px).
    const auto& p = r.points;
    EXPECT_LT(p[0], 45.0F);
    EXPECT_GT(p[0], 20.0F);
    EXPECT_EQ(p[1], p[3]);
    EXPECT_EQ(p[2], p[4]);
    EXPECT_EQ(p[5], p[7]);
    EXPECT_GT(p[5], p[1]);
    EXPECT_LE(p[4], 799.0F);
  }
  EXPECT_LT((*regions)[0].points[5], (*regions)[1].points[1] + 10);
  auto text = ocr_image_text(view_of(page));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Invoice 4711\nQuarterly report 2026");
  // One engine build and one line per call.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("[OCR] engine_init elapsed_ms=")) << logged[0];
  EXPECT_TRUE(logged[0].ends_with(" success=true"));
  EXPECT_TRUE(logged[1].starts_with("[OCR] inference elapsed_ms="));
  EXPECT_TRUE(logged[1].ends_with(" width=800 height=200 regions=2")) << logged[1];
}

TEST(RecognitionTest, ReadsChineseLines) {
  testing::Page page;
  page.font = "WenQuanYi Micro Hei";
  page.width = 600;
  auto text = ocr_image_text(view_of(render_lines({"季度报告 2026", "中文文本识别"}, page)));
  ASSERT_TRUE(text) << text.error().message();
  // Ideographs of one line are not split by spaces; a space before Latin text stays.
  EXPECT_NE(text->find("季度报告 2026"), std::string::npos) << *text;
  EXPECT_NE(text->find("识别"), std::string::npos) << *text;
}

// Latin letters with their accents, as Western European text is printed.
TEST(RecognitionTest, ReadsAccentedLatinLines) {
  auto text = ocr_image_text(
      view_of(render_lines({"Grüße aus Köln, café crème", "Łódź, São Paulo, naïve"}, {.width = 700})));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Grüße aus Köln, café crème\nŁódź, São Paulo, naïve");
}

TEST(RecognitionTest, BlankAndEmptyPictures) {
  // A picture without text gives no region; one without pixels gives none without an engine.
  const RgbImage blank = render_lines({}, {});
  auto none = ocr_image_text(view_of(blank));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(ocr_image(ImageView{0, 100, 3, SampleType::u8, nullptr, 0})->empty());
}

TEST(RecognitionTest, EmptyPictureCreatesNoPool) {
  EXPECT_TRUE(ocr_image(ImageView{0, 100, 3, SampleType::u8, nullptr, 0})->empty());
  EXPECT_TRUE(ocr_image_text(ImageView{100, 0, 1, SampleType::u8, nullptr, 0})->empty());
  EXPECT_FALSE(process_pool_created());
}

TEST(RecognitionTest, EveryPixelLayoutReadsTheSame) {
  const RgbImage page = render_lines({"Layout 8264"}, {.width = 400, .height = 100});
  const std::size_t n = static_cast<std::size_t>(page.width) * page.height;
  std::vector<std::uint8_t> grey(n), grey_alpha(n * 2), rgba(n * 4);
  std::vector<std::uint16_t> rgb16(n * 3);
  std::vector<float> greyf(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v = page.pixels[i * 3];
    grey[i] = v;
    grey_alpha[2 * i] = v, grey_alpha[2 * i + 1] = 0;  // alpha is dropped, not applied
    for (int c = 0; c < 3; ++c) rgba[4 * i + c] = v, rgb16[3 * i + c] = static_cast<std::uint16_t>(v * 257);
    rgba[4 * i + 3] = 255;
    greyf[i] = v / 255.0F;
  }
  const ImageView views[] = {
      {page.width, page.height, 1, SampleType::u8, grey.data(), page.width},
      {page.width, page.height, 2, SampleType::u8, grey_alpha.data(), page.width * 2},
      {page.width, page.height, 4, SampleType::u8, rgba.data(), page.width * 4},
      {page.width, page.height, 3, SampleType::u16, rgb16.data(), page.width * 6},
      {page.width, page.height, 1, SampleType::f32, greyf.data(), page.width * 4},
  };
  for (const ImageView& view : views) {
    auto text = ocr_image_text(view);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, "Layout 8264") << "channels " << view.channels;
  }
  EXPECT_FALSE(ocr_image(ImageView{10, 10, 5, SampleType::u8, grey.data(), 50}));
}

TEST(PictureDecodeTest, FormatsFromTheBytesAndTheSizeCap) {
  const RgbImage page = render_lines({"Decoded 5150"}, {.width = 400, .height = 100});
  // PNG (cairo) and JPEG (the image library's encoder) decode to the same text.
  const std::string png = testing::png_bytes(page);
  cv::Mat bgr(static_cast<int>(page.height), static_cast<int>(page.width), CV_8UC3);
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x)
      bgr.at<cv::Vec3b>(static_cast<int>(y), static_cast<int>(x)) =
          cv::Vec3b(page.at(x, y)[2], page.at(x, y)[1], page.at(x, y)[0]);
  std::vector<std::uint8_t> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", bgr, jpeg));
  // The text as the only opaque pixels of a clear picture, every pixel's colour black: read over
  // the colour of its transparent pixels, it would be black on black.
  cv::Mat clear(bgr.rows, bgr.cols, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::Mat grey;
  cv::extractChannel(bgr, grey, 1);
  cv::Mat ink = 255 - grey;
  cv::insertChannel(ink, clear, 3);
  struct Case {
    const char* name;
    const cv::Mat* picture;
    const char* ext;
  };
  const Case cases[] = {{"webp", &bgr, ".webp"},       {"tiff", &bgr, ".tif"},
                        {"bmp", &bgr, ".bmp"},         {"grey png", &grey, ".png"},
                        {"clear png", &clear, ".png"}, {"clear tiff", &clear, ".tif"}};
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {{"png", {png.begin(), png.end()}},
                                                                          {"jpeg", jpeg}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(cv::imencode(c.ext, *c.picture, bytes)) << c.name;
    files.emplace_back(c.name, std::move(bytes));
  }
  for (const auto& [name, bytes] : files) {
    auto decoded = decode_picture(bytes);
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().message();
    EXPECT_EQ(decoded->width, 400u) << name;
    EXPECT_EQ(decoded->height, 100u) << name;
    auto text = ocr_image_text(testing::view_of(*decoded));
    ASSERT_TRUE(text) << name << ": " << text.error().message();
    EXPECT_EQ(*text, "Decoded 5150") << name;
  }
  EXPECT_EQ(declared_picture_size(jpeg).width, 400u);
  EXPECT_EQ(declared_picture_size(jpeg).height, 100u);
  // A PNG header that declares 20000 x 20000 pixels is refused before decoding.
  std::string huge = png;
  const unsigned char side[4] = {0x00, 0x00, 0x4E, 0x20};
  huge.replace(16, 4, reinterpret_cast<const char*>(side), 4);
  huge.replace(20, 4, reinterpret_cast<const char*>(side), 4);
  auto refused = decode_picture(std::span(reinterpret_cast<const std::uint8_t*>(huge.data()), huge.size()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Preprocessing error: picture of 20000 x 20000 pixels is above the limit of 67108864 pixels");
  // Not a picture at all.
  const std::string text = "plain text, not a picture";
  auto bad = decode_picture(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, OcrError::Kind::preprocess);
  // A decoded view above the cap is refused before recognition.
  static const std::uint8_t unread = 0;  // refused before a pixel is read
  auto over = ocr_image(ImageView{9000, 8000, 1, SampleType::u8, &unread, 9000});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, OcrError::Kind::preprocess);
}

// 50 rendered lines of mixed words, digits and punctuation at several sizes, with grain; the engine's summed
// character error rate may not exceed the recognition command's on the same pictures.
TEST(OracleTest, CharacterErrorRateNoWorseThanTheCommand) {
  if (std::system("command -v tesseract >/dev/null 2>&1") != 0) GTEST_SKIP() << "tesseract command missing";
  const unsigned seed = 4711;
  std::mt19937 rng(seed);
  const std::vector<std::string> words{
      "invoice",   "Total",    "amount",  "due",      "2026-03-14", "No.",       "4711",  "EUR",
      "Quarterly", "report",   "page",    "customer", "order",      "(net)",     "12.50", "shipping",
      "address",   "Berlin",   "phone:",  "+49",      "30",         "reference", "tax",   "19%",
      "summary",   "delivery", "account", "IBAN",     "payable"};
  const base::testing::TempDir dir("ocr-oracle-");
  base::set_log_hook({});
  std::vector<std::string> lines, our_texts;
  std::string list;
  for (int i = 0; i < 50; ++i) {
    std::string line;
    const int count = 3 + static_cast<int>(rng() % 5);
    for (int w = 0; w < count; ++w) line += (w ? " " : "") + words[rng() % words.size()];
    testing::Page page;
    page.font_px = 11 + static_cast<double>(rng() % 29);
    page.margin_px = 20;
    page.width = static_cast<int>(line.size() * page.font_px * 0.75 + 60);
    page.height = static_cast<int>(page.font_px * 2 + 40);
    RgbImage picture = render_lines({line}, page);
    // A scanner's grain: every sample moved by up to +-amplitude, the amplitude drawn per line.
    const int amplitude = static_cast<int>(rng() % 90);
    for (std::uint8_t& v : picture.pixels)
      v = static_cast<std::uint8_t>(
          std::clamp(v + static_cast<int>(rng() % (2 * amplitude + 1)) - amplitude, 0, 255));
    const auto file = dir / fmt::format("line{}.png", i);
    testing::write_png(file, picture);
    auto text = ocr_image_text(view_of(picture));
    ASSERT_TRUE(text) << text.error().message();
    lines.push_back(std::move(line));
    our_texts.push_back(std::move(*text));
    list += file.string() + "\n";
  }
  // One run of the command reads every picture from a list, so its models load once rather than
  // fifty times; one thread, because its thread pool spins against a busy machine. Pages come
  // out in the list's order, each ended by a form feed.
  const auto list_file = dir / "pictures.txt";
  std::ofstream(list_file) << list;
  const std::string command = fmt::format(
      "OMP_THREAD_LIMIT=1 tesseract '{}' stdout -l Latin+chi_sim 2>/dev/null", list_file.string());
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
  }
  std::vector<std::string> their_texts;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = std::min(out.find('\f', start), out.size());
    std::string page = out.substr(start, end - start);
    while (!page.empty() && (page.back() == '\n' || page.back() == ' ')) page.pop_back();
    their_texts.push_back(std::move(page));
    start = end + 1;
  }
  ASSERT_EQ(their_texts.size(), lines.size()) << "the command read " << their_texts.size() << " pages";
  double ours = 0, theirs = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const double a = testing::character_error_rate(lines[i], our_texts[i]);
    const double b = testing::character_error_rate(lines[i], their_texts[i]);
    ours += a;
    theirs += b;
    if (a > 0 || b > 0)
      std::printf("line %zu: %s | ours %s (%.3f) | command %s (%.3f)\n", i, lines[i].c_str(),
                  our_texts[i].c_str(), a, their_texts[i].c_str(), b);
  }
  base::reset_log_hook();
  std::printf("seed %u: mean CER ours %.4f, command %.4f\n", seed, ours / 50, theirs / 50);
  EXPECT_LE(ours, theirs) << "seed " << seed;
}

}  // namespace
}  // namespace vandrelle::ocr
