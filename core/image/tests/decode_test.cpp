// Pictures decoded from bytes in memory: every format recognised from its signature and read back,
// the lossless ones pixel for pixel, and damaged or hostile bytes refused without a crash.

#include "core/image/decode.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <turbojpeg.h>

namespace vandrelle::image {
namespace {

// Bands of colour and a diagonal, so that a row or channel out of place shows.
cv::Mat bands(int w, int h) {
  cv::Mat bgr(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bgr.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<std::uint8_t>(x * 255 / w), static_cast<std::uint8_t>(y * 4),
                    static_cast<std::uint8_t>(x == y ? 255 : 40));
  return bgr;
}

std::vector<std::uint8_t> encoded(const std::string& ext, const cv::Mat& picture) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(cv::imencode(ext, picture, bytes)) << ext;
  return bytes;
}

// A GIF of four palette entries (index = (x + y) % 4), written by giflib into memory.
std::vector<std::uint8_t> gif_bytes(int w, int h) {
  std::vector<std::uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        auto* sink = static_cast<std::vector<std::uint8_t>*>(g->UserData);
        sink->insert(sink->end(), data, data + n);
        return n;
      },
      &error);
  EXPECT_NE(gif, nullptr);
  const GifColorType colours[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {250, 250, 250}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EXPECT_EQ(EGifPutScreenDesc(gif, w, h, 2, 0, map), GIF_OK);
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr), GIF_OK);
  std::vector<GifPixelType> row(static_cast<std::size_t>(w));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) row[static_cast<std::size_t>(x)] = static_cast<GifPixelType>((x + y) % 4);
    EXPECT_EQ(EGifPutLine(gif, row.data(), w), GIF_OK);
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// The picture as print material: a CMYK JPEG with the Adobe marker and inverted samples (255 is
// no ink), the form the publishing programs write. Grey is made of black ink alone.
std::vector<std::uint8_t> cmyk_jpeg(const cv::Mat& bgr) {
  std::vector<std::uint8_t> samples;
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
      const int most = std::max({p[0], p[1], p[2]});
      const int black = 255 - most;
      for (int c : {2, 1, 0})  // red, green, blue: what the cyan, magenta and yellow ink leave
        samples.push_back(static_cast<std::uint8_t>(most == 0 ? 255 : (p[c] * 255 + most / 2) / most));
      samples.push_back(static_cast<std::uint8_t>(255 - black));
    }
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj.get(), samples.data(), bgr.cols, 0, bgr.rows, TJPF_CMYK, &out, &size, TJSAMP_444,
                        95, TJFLAG_ACCURATEDCT),
            0);
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

TEST(DecodeImageTest, EveryFormatIsRecognisedFromItsBytesAndReadBack) {
  const cv::Mat picture = bands(64, 48);
  cv::Mat grey(48, 64, CV_8UC1);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x * 3 + y * 2) % 256);
  cv::Mat wide;
  picture.convertTo(wide, CV_16UC3, 257.0);  // 16-bit samples; the high byte is the 8-bit picture
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Format format;
    std::uint32_t channels;
    bool exact;  // lossless: every sample as written
    const cv::Mat* source;
  };
  const Case cases[] = {
      {"jpeg", encoded(".jpg", picture), Format::jpeg, 3, false, &picture},
      {"grey jpeg", encoded(".jpg", grey), Format::jpeg, 1, false, &grey},
      {"cmyk jpeg", cmyk_jpeg(picture), Format::jpeg, 3, false, &picture},
      {"png", encoded(".png", picture), Format::png, 3, true, &picture},
      {"grey png", encoded(".png", grey), Format::png, 1, true, &grey},
      {"16-bit png", encoded(".png", wide), Format::png, 3, true, &picture},
      {"webp", encoded(".webp", picture), Format::webp, 3, false, &picture},
      {"tiff", encoded(".tif", picture), Format::tiff, 3, true, &picture},
      {"16-bit tiff", encoded(".tif", wide), Format::tiff, 3, true, &picture},
      {"bmp", encoded(".bmp", picture), Format::bmp, 3, true, &picture},
      {"grey bmp", encoded(".bmp", grey), Format::bmp, 3, true, &grey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(format_from_bytes(c.bytes), c.format);
    auto decoded = decode_image(c.bytes, format_from_bytes(c.bytes));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->width, 64u);
    EXPECT_EQ(decoded->height, 48u);
    ASSERT_EQ(decoded->channels, c.channels);
    ASSERT_EQ(decoded->pixels.size(), 64u * 48u * c.channels);
    int worst = 0;
    long total = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        const std::uint8_t* got = &decoded->pixels[(static_cast<std::size_t>(y) * 64 + x) * c.channels];
        for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
          // OpenCV keeps blue first; the decoders give red first.
          const int want = c.source->channels() == 1
                               ? c.source->at<std::uint8_t>(y, x)
                               : c.source->at<cv::Vec3b>(y, x)[2 - static_cast<int>(ch)];
          worst = std::max(worst, std::abs(int(got[ch]) - want));
          total += std::abs(int(got[ch]) - want);
        }
      }
    // Lossy coding blurs the sharp diagonal; a swapped channel or a flipped row is off everywhere.
    if (c.exact) {
      EXPECT_EQ(worst, 0);
    }
    EXPECT_LE(static_cast<double>(total) / static_cast<double>(decoded->pixels.size()), c.exact ? 0.0 : 6.0);
  }
  // The first frame of a GIF, its palette expanded.
  const auto gif = gif_bytes(30, 20);
  ASSERT_EQ(format_from_bytes(gif), Format::gif);
  auto decoded = decode_image(gif, Format::gif);
  ASSERT_TRUE(decoded) << decoded.error().message;
  ASSERT_EQ(decoded->width, 30u);
  ASSERT_EQ(decoded->height, 20u);
  const std::uint8_t* p = &decoded->pixels[(5 * 30 + 2) * 3];  // index (2 + 5) % 4 = 3
  EXPECT_EQ(std::vector<int>({p[0], p[1], p[2]}), std::vector<int>({250, 250, 250}));
  p = &decoded->pixels[(5 * 30 + 3) * 3];  // index 0
  EXPECT_EQ(std::vector<int>({p[0], p[1], p[2]}), std::vector<int>({255, 0, 0}));
}

TEST(DecodeImageTest, DamagedAndHostileBytesAreRefused) {
  const cv::Mat picture = bands(64, 48);
  auto prefix = [](std::vector<std::uint8_t> bytes, std::size_t n) {
    bytes.resize(std::min(bytes.size(), n));
    return bytes;
  };
  std::vector<std::uint8_t> huge_bmp(54, 0);
  huge_bmp[0] = 'B', huge_bmp[1] = 'M', huge_bmp[10] = 54, huge_bmp[14] = 40, huge_bmp[28] = 24;
  for (int i = 0; i < 4; ++i)
    huge_bmp[18 + i] = huge_bmp[22 + i] = i == 3 ? 0x7f : 0xff;  // 2^31 - 1 each way
  // A GIF screen of 65535 x 65535 pixels: refused before a buffer of 12 GB is made.
  auto huge_gif = gif_bytes(30, 20);
  std::fill(huge_gif.begin() + 6, huge_gif.begin() + 10, 0xff);
  const std::string text = "plain text, not a picture";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Format format;
    DecodeFailure kind;
    const char* message;  // a part of it
  };
  const Case cases[] = {
      {"nothing", {}, Format::unknown, DecodeFailure::unsupported, "unsupported"},
      {"text", {text.begin(), text.end()}, Format::unknown, DecodeFailure::unsupported, "unsupported"},
      {"cut jpeg", prefix(encoded(".jpg", picture), 40), Format::jpeg, DecodeFailure::invalid_data, ""},
      {"cut png", prefix(encoded(".png", picture), 40), Format::png, DecodeFailure::invalid_data, ""},
      {"cut webp", prefix(encoded(".webp", picture), 40), Format::webp, DecodeFailure::invalid_data, ""},
      {"cut tiff", prefix(encoded(".tif", picture), 40), Format::tiff, DecodeFailure::invalid_data, ""},
      {"cut gif", prefix(gif_bytes(30, 20), 40), Format::gif, DecodeFailure::invalid_data, ""},
      {"cut bmp", prefix(encoded(".bmp", picture), 200), Format::bmp, DecodeFailure::invalid_data,
       "truncated"},
      {"huge bmp", huge_bmp, Format::bmp, DecodeFailure::invalid_data, "too large"},
      {"huge gif", huge_gif, Format::gif, DecodeFailure::invalid_data, "too large: 65535x65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_from_bytes(c.bytes), c.format);
    auto decoded = decode_image(c.bytes, c.format);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, c.kind);
    EXPECT_NE(decoded.error().message.find(c.message), std::string::npos) << decoded.error().message;
  }
  // Bytes of one format given as another are not read as a picture.
  EXPECT_FALSE(decode_image(encoded(".png", picture), Format::jpeg));
  EXPECT_FALSE(decode_image(encoded(".jpg", picture), Format::tiff));
}

TEST(DecodeImageTest, FormatFromTheExtension) {
  const std::pair<const char*, Format> cases[] = {
      {"a.jpg", Format::jpeg},
      {"/x/y/B.JPEG", Format::jpeg},
      {"scan.png", Format::png},
      {"s.webp", Format::webp},
      {"t.tif", Format::tiff},
      {"t.TIFF", Format::tiff},
      {"anim.gif", Format::gif},
      {"old.bmp", Format::bmp},
      {"notes.heic", Format::unknown},
      {"png", Format::unknown},
      {"/dir.png/file", Format::unknown},
      {"archive.png.zip", Format::unknown},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(format_from_extension(name), format) << name;
}

}  // namespace
}  // namespace vandrelle::image
