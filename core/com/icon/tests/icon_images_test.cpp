/*
 * Checks the pixel and file-name helpers on images small enough to work out by hand. `solid`
 * builds an input, `at` reads one pixel back and `opaque_rows` reduces a result to the rows it
 * occupies, so the resize tests can compare positions and colours. The PNG test decodes with
 * libpng itself and so does not depend on this library's own decoder.
 */
#include "core/com/icon/icon_images.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/icon/png_codec.hpp"

namespace vandrelle::com::icon {
namespace {

// One factor is widened first so that the product is computed as size_t. A zero side gives an
// image without pixels.
IconPixels solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  IconPixels p{{}, w, h};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
    p.pixels.insert(p.pixels.end(), rgba.begin(), rgba.end());
  return p;
}

// Expects RGBA and a position inside the image; nothing is checked here. In an image 8 wide, pixel
// (3, 2) starts at byte (2 * 8 + 3) * 4 = 76.
std::array<std::uint8_t, 4> at(const IconPixels& p, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * p.width + x) * 4;
  return {p.pixels[i], p.pixels[i + 1], p.pixels[i + 2], p.pixels[i + 3]};
}

// The rows that hold any non-transparent pixel.
std::pair<std::uint32_t, std::uint32_t> opaque_rows(const IconPixels& p) {
  // A fully transparent image leaves these as {height, 0}, a pair that no expected range equals.
  std::uint32_t first = p.height, last = 0;
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x)
      if (at(p, x, y)[3] != 0) {
        first = std::min(first, y);
        last = std::max(last, y);
      }
  return {first, last};
}

TEST(ResizeIconImageTest, FitsCentresAndKeepsColour) {
  constexpr std::array<std::uint8_t, 4> kRed = {200, 10, 10, 255};
  // The rows follow from fitting the longer side and centring the rest. 64x32 at 128 doubles to
  // 128x64, and the 64 spare rows put 32 above it. 1000x1 at 16 would be 0.016 rows high but keeps
  // one row, placed at (16 - 1) / 2 = 7.
  struct Case {
    const char* what;
    std::uint32_t w, h, size;
    std::uint32_t first_row, last_row;
  } cases[] = {
      {"64x32 at 128: 128x64 on rows 32..95", 64, 32, 128, 32, 95},
      {"1000x1 at 16: 16x1 on row 7", 1000, 1, 16, 7, 7},
      {"20x20 at 7: shrunk to fill", 20, 20, 7, 0, 6},
      {"128x128 at 128: unchanged", 128, 128, 128, 0, 127},
  };
  for (const Case& c : cases) {
    auto out = resize_icon_image(solid(c.w, c.h, kRed), c.size);
    ASSERT_TRUE(out) << c.what;
    ASSERT_EQ(out->width, c.size);
    ASSERT_EQ(out->pixels.size(), std::size_t{c.size} * c.size * 4);
    EXPECT_EQ(opaque_rows(*out), std::make_pair(c.first_row, c.last_row)) << c.what;
    // A solid image stays that colour everywhere inside (the weights of each pixel sum to 1).
    EXPECT_EQ(at(*out, c.size / 2, (c.first_row + c.last_row) / 2), kRed) << c.what;
    // The corner is opaque just when the picture starts on row 0; otherwise it lies in the
    // transparent margin.
    EXPECT_EQ(at(*out, 0, 0)[3], c.first_row == 0 ? 255 : 0) << c.what;
  }
}

TEST(ResizeIconImageTest, RgbGainsAlphaAndBadInputsGiveNothing) {
  // IconPixels has no channel count, so the length has to tell: 12 bytes for 2x2 pixels are RGB
  // and 16 are RGBA. The 17 bytes below fit neither.
  IconPixels rgb{std::vector<std::uint8_t>(2 * 2 * 3, 7), 2, 2};
  auto out = resize_icon_image(rgb, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(at(*out, 1, 1), (std::array<std::uint8_t, 4>{7, 7, 7, 255}));
  EXPECT_FALSE(resize_icon_image(IconPixels{std::vector<std::uint8_t>(2 * 2 * 4 + 1), 2, 2}, 8));
  EXPECT_FALSE(resize_icon_image(solid(4, 4, {1, 1, 1, 1}), 0));
  EXPECT_FALSE(resize_icon_image(IconPixels{{}, 0, 4}, 8));
}

TEST(ResizeIconImageTest, TransparentPixelsDoNotBleedColour) {
  // Left half opaque white, right half transparent *red*: premultiplied resampling must not turn
  // the edge pink.
  IconPixels p{{}, 8, 8};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      std::array<std::uint8_t, 4> px =
          x < 4 ? std::array<std::uint8_t, 4>{255, 255, 255, 255} : std::array<std::uint8_t, 4>{255, 0, 0, 0};
      p.pixels.insert(p.pixels.end(), px.begin(), px.end());
    }
  auto out = resize_icon_image(p, 20);
  ASSERT_TRUE(out);
  for (std::uint32_t x = 0; x < 20; ++x) {
    const auto px = at(*out, x, 10);
    // Green is 255 in the white half and 0 in the hidden red, so any mixing lowers it. Nearly
    // transparent pixels are skipped because dividing by a tiny alpha magnifies rounding.
    if (px[3] > 8) {
      EXPECT_GE(px[1], 240) << "column " << x << " took colour from transparent pixels";
    }
  }
}

TEST(PixbufToRgbaTest, ChannelsStrideAndShortBuffers) {
  // 3 channels with rows padded to 8 bytes (2 pixels = 6 bytes + 2 padding).
  const std::uint8_t padded[] = {1, 2, 3, 4, 5, 6, 99, 99, 7, 8, 9, 10, 11, 12, 99, 99};
  auto rgb = pixbuf_to_rgba(PixbufBytes{2, 2, 3, 8, padded});
  EXPECT_EQ(rgb.pixels,
            (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));
  const std::uint8_t rgba[] = {1, 2, 3, 4};
  EXPECT_EQ(pixbuf_to_rgba(PixbufBytes{1, 1, 4, 4, rgba}).pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(pixbuf_to_rgba(PixbufBytes{1, 1, 2, 2, rgba}).pixels.empty()) << "2 channels";
  // Two rows need at least 8 + 6 = 14 bytes, so 13 are one too few. The pixels come back empty but
  // the width is kept.
  auto shorter = pixbuf_to_rgba(PixbufBytes{2, 2, 3, 8, std::span(padded, 13)});
  EXPECT_TRUE(shorter.pixels.empty());
  EXPECT_EQ(shorter.width, 2u);
}

TEST(IconImagesTest, DesktopFilesAndMimeTypes) {
  struct {
    const char* path;
    bool want;
  } desktop[] = {{"/a/app.desktop", true},      {"/a/app.DESKTOP", true}, {"x.Desktop", true},
                 {"/a/app.desktop.bak", false}, {"/a/.desktop", false},   {"/a.desktop/app", false},
                 {"/a/desktop", false}};
  // Letter case does not matter and only the last path component counts; a name that is nothing
  // but ".desktop" is not a desktop file.
  for (const auto& c : desktop) EXPECT_EQ(is_desktop_file(c.path), c.want) << c.path;
  struct {
    const char* ext;
    const char* want;
  } mime[] = {{"png", "image/png"},
              {"jpeg", "image/jpeg"},
              {"tif", "image/tiff"},
              {"ico", "image/x-icon"},
              {"avif", "image/avif"},
              {"PNG", "application/octet-stream"},
              {"", "application/octet-stream"}};
  // Unlike the desktop check this lookup minds letter case: "PNG" gets the general type, so
  // extensions must arrive in lower case.
  for (const auto& c : mime) EXPECT_EQ(image_mime_for_ext(c.ext), c.want) << c.ext;
}

TEST(IconImagesTest, PlaceholderIsCreatedEmptyUnderTheWorkingFolder) {
  base::testing::TempDir dir("vandrelle-icon-");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string path = no_icon_placeholder();
  // The working folder belongs to the whole process, so it is put back before anything is checked
  // and later tests do not inherit it.
  std::filesystem::current_path(previous);
  // canonical() throws for a missing file, so this also shows that the placeholder was created. It
  // resolves symbolic links, which the returned path must have done too.
  EXPECT_EQ(path, std::filesystem::canonical(dir.path() / "resources" / "no_icon").string());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(EncodeIconPngTest, RoundTripsAndRefusesShortPixels) {
  IconPixels p = solid(3, 2, {10, 20, 30, 40});
  auto out = encode_icon_png(p);
  ASSERT_TRUE(is_image(out));
  const IconImage& image = std::get<IconImage>(out);
  EXPECT_EQ(image.format, "png");
  EXPECT_EQ(image.width, 3u);
  const auto bytes = base::base64_decode_canonical(image.data);
  ASSERT_TRUE(bytes);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, bytes->data(), bytes->size()));
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, back.data(), 0, nullptr));
  // Alpha 40 makes this a real test: the colour bytes of a translucent pixel must survive
  // unchanged, without premultiplying.
  EXPECT_EQ(back, p.pixels);

  p.pixels.pop_back();
  EXPECT_EQ(encode_icon_png(p), IconOutcome{IconFailure{"Failed to convert icon data"}});
  // Sides this large need nearly 2^66 bytes, more than 64 bits can count, and must be refused
  // before any pixel is read.
  EXPECT_EQ(encode_icon_png(IconPixels{{}, 0xFFFFFFFFu, 0xFFFFFFFFu}),
            IconOutcome{IconFailure{"Failed to convert icon data"}});
}

}  // namespace
}  // namespace vandrelle::com::icon
