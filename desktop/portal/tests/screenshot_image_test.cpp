#include "desktop/portal/screenshot_image.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::desktop::portal {
namespace {

namespace fs = std::filesystem;

// Writes a PNG of the given colour type and depth whose samples count up from `first`.
void write_png(const fs::path& path, std::uint32_t width, std::uint32_t height, int colour, int depth,
               unsigned channels) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, depth, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (colour == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[2] = {{10, 20, 30}, {40, 50, 60}};
    png_set_PLTE(png, info, palette, 2);
  }
  png_write_info(png, info);
  const std::size_t bytes = depth == 16 ? 2 : 1;
  std::vector<std::uint8_t> row(width * channels * bytes);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < width * channels; ++i) {
      const unsigned v = colour == PNG_COLOR_TYPE_PALETTE ? (i + y) % 2 : 0x1200 + y * 16 + i;
      if (bytes == 2) {
        row[i * 2] = static_cast<std::uint8_t>(v >> 8);  // PNG samples are big-endian
        row[i * 2 + 1] = static_cast<std::uint8_t>(v);
      } else {
        row[i] = static_cast<std::uint8_t>(v);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  const auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

TEST(ScreenshotImage, LayoutsAndSampleOrder) {
  base::testing::TempDir dir;
  struct Case {
    int colour, depth;
    unsigned channels;
    PixelLayout layout;
    unsigned decoded_channels;
  };
  const Case cases[] = {
      {PNG_COLOR_TYPE_GRAY, 8, 1, PixelLayout::kGrey8, 1},
      {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2, PixelLayout::kGreyAlpha8, 2},
      {PNG_COLOR_TYPE_RGB, 8, 3, PixelLayout::kRgb8, 3},
      {PNG_COLOR_TYPE_RGB_ALPHA, 8, 4, PixelLayout::kRgba8, 4},
      {PNG_COLOR_TYPE_GRAY, 16, 1, PixelLayout::kGrey16, 1},
      {PNG_COLOR_TYPE_RGB, 16, 3, PixelLayout::kRgb16, 3},
      {PNG_COLOR_TYPE_RGB_ALPHA, 16, 4, PixelLayout::kRgba16, 4},
      {PNG_COLOR_TYPE_PALETTE, 8, 1, PixelLayout::kRgb8, 3},  // palettes widen to RGB
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const fs::path path = dir.path() / ("shot" + std::to_string(n++) + ".PNG");
    write_png(path, 3, 2, c.colour, c.depth, c.channels);
    auto image = load_screenshot_image(path);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->layout, c.layout);
    EXPECT_EQ(image->channels(), c.decoded_channels);
    EXPECT_EQ(image->width, 3u);
    EXPECT_EQ(image->height, 2u);
    if (c.depth == 16) {
      const auto& s = std::get<std::vector<std::uint16_t>>(image->samples);
      ASSERT_EQ(s.size(), 3u * 2u * c.channels);
      EXPECT_EQ(s[0], 0x1200);                    // host order, top row first
      EXPECT_EQ(s[3 * c.channels], 0x1200 + 16);  // the second row follows unpadded
    } else if (c.colour == PNG_COLOR_TYPE_PALETTE) {
      const auto& s = std::get<std::vector<std::uint8_t>>(image->samples);
      ASSERT_EQ(s.size(), 18u);
      EXPECT_EQ((std::vector<std::uint8_t>(s.begin(), s.begin() + 6)),
                (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60}));
    } else {
      const auto& s = std::get<std::vector<std::uint8_t>>(image->samples);
      ASSERT_EQ(s.size(), 3u * 2u * c.channels);
      EXPECT_EQ(s[3 * c.channels], static_cast<std::uint8_t>(0x1200 + 16));
    }
  }
}

TEST(ScreenshotImage, ExtensionDecides) {
  base::testing::TempDir dir;
  write_png(dir.path() / "a.png", 2, 2, PNG_COLOR_TYPE_RGB, 8, 3);
  fs::copy_file(dir.path() / "a.png", dir.path() / "a");
  fs::copy_file(dir.path() / "a.png", dir.path() / "a.tmp");
  fs::copy_file(dir.path() / "a.png", dir.path() / "a.Png");
  EXPECT_TRUE(load_screenshot_image(dir.path() / "a.Png"));
  for (const char* name : {"a", "a.tmp"}) {
    auto r = load_screenshot_image(dir.path() / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ImageError::Kind::kUnsupported) << name;
  }
  auto missing = decode_screenshot_portal_image(load_screenshot_image(dir.path() / "gone.png"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ImageError::Kind::kIo);
  EXPECT_EQ(missing.error().message, "Invalid screenshot portal image: No such file or directory");
}

TEST(ScreenshotImage, SizeCeilingFromTheHeaderAndCorruptData) {
  base::testing::TempDir dir;
  // 20000 × 20000 RGBA 8-bit: 1.6 GB. The IDAT holds garbage: were it inflated, the error would be a
  // format error, not the memory limit.
  std::string ihdr;
  for (std::uint32_t v : {20000u, 20000u})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xff);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  std::string file("\x89PNG\r\n\x1a\n", 8);
  put_chunk(file, "IHDR", ihdr);
  put_chunk(file, "IDAT", "not deflate data");
  put_chunk(file, "IEND", "");
  std::ofstream(dir.path() / "huge.png", std::ios::binary) << file;
  auto huge = load_screenshot_image(dir.path() / "huge.png");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, ImageError::Kind::kMemoryLimit) << huge.error().message;

  // The same header for a small image: now the garbage is read and refused as a format error.
  ihdr.replace(0, 8, std::string("\0\0\0\x04\0\0\0\x04", 8));
  file = std::string("\x89PNG\r\n\x1a\n", 8);
  put_chunk(file, "IHDR", ihdr);
  put_chunk(file, "IDAT", "not deflate data");
  put_chunk(file, "IEND", "");
  std::ofstream(dir.path() / "bad.png", std::ios::binary) << file;
  auto bad = load_screenshot_image(dir.path() / "bad.png");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ImageError::Kind::kFormat);
}

}  // namespace
}  // namespace vandrelle::desktop::portal
