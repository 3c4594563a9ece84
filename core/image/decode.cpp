#include "core/image/decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include "base/text_case.hpp"

namespace vandrelle::image {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Result = std::expected<DecodedImage, DecodeError>;

std::unexpected<DecodeError> failure(DecodeFailure kind, std::string message) {
  return std::unexpected(DecodeError{kind, std::move(message)});
}

// What shows through transparent pixels: a neutral grey, against which both dark and light
// outlines keep their edges (over black, as dropping the alpha would leave them, a dark outline
// vanishes and the transparent area takes whatever colour its pixels happen to hold).
constexpr std::uint8_t kTransparentBackground = 128;

std::uint8_t over_background(std::uint8_t colour, std::uint8_t alpha) {
  return static_cast<std::uint8_t>((colour * alpha + kTransparentBackground * (255 - alpha) + 127) / 255);
}

// Refuses a size whose pixels would pass the cap, before the buffer exists.
std::expected<void, DecodeError> check_size(std::uint64_t w, std::uint64_t h, std::uint64_t channels) {
  if (w == 0 || h == 0) return failure(DecodeFailure::invalid_data, "image has no pixels");
  if (w > kMaxDecodedBytes || h > kMaxDecodedBytes || w * h * channels > kMaxDecodedBytes)
    return failure(DecodeFailure::invalid_data, fmt::format("image too large: {}x{}", w, h));
  return {};
}

Result decode_jpeg(Bytes bytes) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return failure(DecodeFailure::other, "cannot start the JPEG decoder");
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &w, &h, &sub, &space) != 0)
    return failure(DecodeFailure::invalid_data, tjGetErrorStr2(tj.get()));
  const bool grey = space == TJCS_GRAY;
  const bool ink = space == TJCS_CMYK || space == TJCS_YCCK;
  if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h),
                           ink    ? 4
                           : grey ? 1
                                  : 3);
      !ok)
    return std::unexpected(ok.error());
  DecodedImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), grey ? 1u : 3u, {}};
  img.pixels.resize(std::size_t(w) * h * img.channels);
  if (ink) {
    // Print material: a CMYK (or YCCK) JPEG, as the publishing programs write it, with the Adobe
    // marker and its samples inverted (255 is no ink). Each colour is what is left of the paper's
    // white under its ink and the black.
    std::vector<std::uint8_t> cmyk(std::size_t(w) * h * 4);
    if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), cmyk.data(), w, 0, h, TJPF_CMYK,
                      TJFLAG_ACCURATEDCT) != 0 &&
        tjGetErrorCode(tj.get()) == TJERR_FATAL)
      return failure(DecodeFailure::invalid_data, tjGetErrorStr2(tj.get()));
    for (std::size_t i = 0, n = std::size_t(w) * h; i < n; ++i) {
      const std::uint8_t* s = &cmyk[i * 4];
      for (int c = 0; c < 3; ++c)
        img.pixels[i * 3 + static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>((s[c] * s[3] + 127) / 255);
    }
    return img;
  }
  if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), img.pixels.data(), w, 0, h,
                    grey ? TJPF_GRAY : TJPF_RGB, TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL)
    return failure(DecodeFailure::invalid_data, tjGetErrorStr2(tj.get()));
  return img;
}

// A 16-bit PNG: read at its own depth, since 8-bit output would be sRGB-encoded from samples the
// library takes as linear light (a mid grey came out far lighter). Alpha comes premultiplied.
Result decode_png16(png_image& image, bool grey) {
  const std::uint32_t colours = grey ? 1 : 3;
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const std::uint32_t samples = colours + (alpha ? 1 : 0);
  if (auto ok = check_size(image.width, image.height, std::uint64_t{samples} * 2); !ok) {
    png_image_free(&image);
    return std::unexpected(ok.error());
  }
  image.format = (grey ? PNG_FORMAT_LINEAR_Y : PNG_FORMAT_LINEAR_RGB) | (alpha ? PNG_FORMAT_FLAG_ALPHA : 0U);
  std::vector<std::uint16_t> wide(std::size_t(image.width) * image.height * samples);
  if (!png_image_finish_read(&image, nullptr, wide.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return failure(DecodeFailure::invalid_data, std::move(message));
  }
  const std::size_t n = std::size_t(image.width) * image.height;
  DecodedImage img{image.width, image.height, colours, std::vector<std::uint8_t>(n * colours)};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t* p = &wide[i * samples];
    const std::uint32_t under =
        alpha ? (kTransparentBackground * 257U * (65535U - p[colours]) + 32767U) / 65535U : 0;
    for (std::uint32_t c = 0; c < colours; ++c)
      img.pixels[i * colours + c] =
          static_cast<std::uint8_t>(std::min<std::uint32_t>(65535, p[c] + under) >> 8);
  }
  return img;
}

Result decode_png(Bytes bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return failure(DecodeFailure::invalid_data, image.message);
  const bool grey = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
  if (image.format & PNG_FORMAT_FLAG_LINEAR) return decode_png16(image, grey);
  image.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  if (auto ok = check_size(image.width, image.height, grey ? 1 : 3); !ok) {
    png_image_free(&image);
    return std::unexpected(ok.error());
  }
  DecodedImage img{image.width, image.height, grey ? 1u : 3u, {}};
  img.pixels.resize(PNG_IMAGE_SIZE(image));
  const png_color neutral{kTransparentBackground, kTransparentBackground, kTransparentBackground};
  if (!png_image_finish_read(&image, &neutral, img.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return failure(DecodeFailure::invalid_data, std::move(message));
  }
  return img;
}

Result decode_webp(Bytes bytes) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h))
    return failure(DecodeFailure::invalid_data, "not a WebP image");
  if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 3); !ok)
    return std::unexpected(ok.error());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    return failure(DecodeFailure::invalid_data, "not a WebP image");
  DecodedImage img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 3, {}};
  if (!features.has_alpha) {
    img.pixels.resize(std::size_t(w) * h * 3);
    if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), img.pixels.data(), img.pixels.size(), w * 3))
      return failure(DecodeFailure::invalid_data, "corrupt WebP image");
    return img;
  }
  if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), 4); !ok)
    return std::unexpected(ok.error());
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), w * 4))
    return failure(DecodeFailure::invalid_data, "corrupt WebP image");
  img.pixels.resize(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
    for (int c = 0; c < 3; ++c) img.pixels[i * 3 + c] = over_background(rgba[i * 4 + c], rgba[i * 4 + 3]);
  return img;
}

// The bytes as the TIFF library's file: read-only, seekable, mappable.
struct MemoryFile {
  Bytes bytes;
  toff_t at = 0;
};

// Up to `size` bytes from where the file stands, fewer at its end.
std::size_t read_from(MemoryFile& file, void* buffer, std::int64_t size) {
  if (size <= 0 || file.at >= file.bytes.size()) return 0;
  const auto n = std::min<toff_t>(static_cast<toff_t>(size), file.bytes.size() - file.at);
  std::memcpy(buffer, file.bytes.data() + file.at, n);
  file.at += n;
  return n;
}

tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t size) {
  return static_cast<tmsize_t>(read_from(*static_cast<MemoryFile*>(handle), buffer, size));
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  toff_t from = 0;
  if (whence == SEEK_CUR) from = file->at;
  if (whence == SEEK_END) from = file->bytes.size();
  // Offsets are unsigned: a step back arrives wrapped round, and the sum wraps back with it.
  file->at = from + offset;
  return file->at;
}

int tiff_close(thandle_t) { return 0; }

toff_t tiff_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }

int tiff_map(thandle_t handle, void** base, toff_t* size) {
  auto* file = static_cast<MemoryFile*>(handle);
  *base = const_cast<std::uint8_t*>(file->bytes.data());
  *size = file->bytes.size();
  return 1;
}

void tiff_unmap(thandle_t, void*, toff_t) {}

Result decode_tiff(Bytes bytes) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  MemoryFile file{bytes};
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpen("picture", "r", &file, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                     tiff_unmap),
      TIFFClose);
  if (!tif) return failure(DecodeFailure::invalid_data, "not a TIFF image");
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  // The RGBA raster is four bytes a pixel while it is read.
  if (auto ok = check_size(w, h, 4); !ok) return std::unexpected(ok.error());
  std::vector<std::uint32_t> raster(std::size_t(w) * h);
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
    return failure(DecodeFailure::invalid_data, "corrupt TIFF image");
  DecodedImage img{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  // The raster's colours are premultiplied by their alpha.
  for (std::size_t i = 0; i < raster.size(); ++i) {
    const std::uint32_t a = TIFFGetA(raster[i]);
    const std::uint32_t under = (kTransparentBackground * (255 - a) + 127) / 255;
    img.pixels[i * 3] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, TIFFGetR(raster[i]) + under));
    img.pixels[i * 3 + 1] =
        static_cast<std::uint8_t>(std::min<std::uint32_t>(255, TIFFGetG(raster[i]) + under));
    img.pixels[i * 3 + 2] =
        static_cast<std::uint8_t>(std::min<std::uint32_t>(255, TIFFGetB(raster[i]) + under));
  }
  return img;
}

int gif_read(GifFileType* gif, GifByteType* buffer, int size) {
  return static_cast<int>(read_from(*static_cast<MemoryFile*>(gif->UserData), buffer, size));
}

Result decode_gif(Bytes bytes) {
  MemoryFile file{bytes};
  int error = 0;
  GifFileType* raw = DGifOpen(&file, gif_read, &error);
  if (!raw) return failure(DecodeFailure::invalid_data, GifErrorString(error));
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(raw, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  if (auto ok = check_size(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                           static_cast<std::uint64_t>(std::max(gif->SHeight, 0)), 3);
      !ok)
    return std::unexpected(ok.error());
  if (DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount < 1)
    return failure(DecodeFailure::invalid_data, GifErrorString(gif->Error));
  const SavedImage& frame = gif->SavedImages[0];
  const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
  if (!map) return failure(DecodeFailure::invalid_data, "GIF without a colour map");
  const std::uint32_t w = static_cast<std::uint32_t>(gif->SWidth),
                      h = static_cast<std::uint32_t>(gif->SHeight);
  DecodedImage img{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3, kTransparentBackground)};
  int transparent = NO_TRANSPARENT_COLOR;
  GraphicsControlBlock control;
  if (DGifSavedExtensionToGCB(gif.get(), 0, &control) == GIF_OK) transparent = control.TransparentColor;
  const GifImageDesc& d = frame.ImageDesc;
  for (int y = 0; y < d.Height; ++y) {
    for (int x = 0; x < d.Width; ++x) {
      const int tx = d.Left + x, ty = d.Top + y;
      if (tx < 0 || ty < 0 || tx >= static_cast<int>(w) || ty >= static_cast<int>(h)) continue;
      const int index = frame.RasterBits[y * d.Width + x];
      if (index >= map->ColorCount || index == transparent) continue;
      const GifColorType c = map->Colors[index];
      std::uint8_t* p = &img.pixels[(std::size_t(ty) * w + tx) * 3];
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
    }
  }
  return img;
}

std::uint32_t le32(Bytes b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// Uncompressed BMP (BI_RGB, BI_BITFIELDS) of 1, 4, 8, 16, 24 or 32 bits.
Result decode_bmp(Bytes b) {
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M')
    return failure(DecodeFailure::invalid_data, "not a BMP image");
  const std::uint32_t offset = le32(b, 10), header = le32(b, 14);
  if (header < 40) return failure(DecodeFailure::unsupported, "unsupported BMP header");
  const std::int32_t sw = static_cast<std::int32_t>(le32(b, 18)), sh = static_cast<std::int32_t>(le32(b, 22));
  const std::uint32_t bits = le32(b, 28) & 0xffff, compression = le32(b, 30);
  if (sw <= 0 || sh == 0 || sh == INT32_MIN) return failure(DecodeFailure::invalid_data, "bad BMP size");
  const std::uint32_t w = static_cast<std::uint32_t>(sw), h = static_cast<std::uint32_t>(sh < 0 ? -sh : sh);
  if (auto ok = check_size(w, h, 3); !ok) return std::unexpected(ok.error());
  if (compression != 0 && compression != 3)
    return failure(DecodeFailure::unsupported, "compressed BMP is not supported");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    return failure(DecodeFailure::unsupported, fmt::format("unsupported BMP depth {}", bits));
  std::uint32_t masks[3] = {0x00ff0000, 0x0000ff00, 0x000000ff};
  if (bits == 16) masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
  if (compression == 3 && b.size() >= 66)
    masks[0] = le32(b, 54), masks[1] = le32(b, 58), masks[2] = le32(b, 62);
  const std::uint64_t stride = ((std::uint64_t(w) * bits + 31) / 32) * 4;
  if (offset > b.size() || stride * h > b.size() - offset)
    return failure(DecodeFailure::invalid_data, "truncated BMP image");
  const std::size_t palette_at = 14 + header;
  auto channel = [](std::uint32_t v, std::uint32_t mask) -> std::uint8_t {
    if (!mask) return 0;
    const int shift = std::countr_zero(mask);
    const std::uint32_t max = mask >> shift;
    return static_cast<std::uint8_t>(((v & mask) >> shift) * 255 / max);
  };
  DecodedImage img{w, h, 3, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::size_t row = offset + (sh > 0 ? (h - 1 - y) : y) * stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t(y) * w + x) * 3];
      if (bits <= 8) {
        const std::size_t bit = std::size_t(x) * bits;
        const std::uint8_t byte = b[row + bit / 8];
        const std::uint32_t index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        const std::size_t at = palette_at + index * 4;
        if (at + 3 > b.size()) return failure(DecodeFailure::invalid_data, "truncated BMP palette");
        p[0] = b[at + 2];
        p[1] = b[at + 1];
        p[2] = b[at];
      } else if (bits == 24) {
        p[0] = b[row + x * 3 + 2];
        p[1] = b[row + x * 3 + 1];
        p[2] = b[row + x * 3];
      } else {
        const std::uint32_t v = bits == 32
                                    ? le32(b, row + x * 4)
                                    : (b[row + x * 2] | static_cast<std::uint32_t>(b[row + x * 2 + 1]) << 8);
        for (int c = 0; c < 3; ++c) p[c] = channel(v, masks[c]);
      }
    }
  }
  return img;
}

bool starts_with(Bytes bytes, std::string_view signature) {
  return bytes.size() >= signature.size() &&
         std::memcmp(bytes.data(), signature.data(), signature.size()) == 0;
}

}  // namespace

Format format_from_extension(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return Format::unknown;
  const std::string ext = base::ascii_lower(file_name.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return Format::jpeg;
  if (ext == "png") return Format::png;
  if (ext == "webp") return Format::webp;
  if (ext == "tif" || ext == "tiff") return Format::tiff;
  if (ext == "gif") return Format::gif;
  if (ext == "bmp") return Format::bmp;
  return Format::unknown;
}

Format format_from_bytes(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\xFF\xD8\xFF"sv)) return Format::jpeg;
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n"sv)) return Format::png;
  if (starts_with(bytes, "RIFF"sv) && bytes.size() >= 12 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return Format::webp;
  if (starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv) || starts_with(bytes, "II+\0"sv) ||
      starts_with(bytes, "MM\0+"sv))
    return Format::tiff;
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return Format::gif;
  if (starts_with(bytes, "BM"sv)) return Format::bmp;
  return Format::unknown;
}

std::expected<DecodedImage, DecodeError> decode_image(std::span<const std::uint8_t> bytes, Format format) {
  switch (format) {
    case Format::jpeg:
      return decode_jpeg(bytes);
    case Format::png:
      return decode_png(bytes);
    case Format::webp:
      return decode_webp(bytes);
    case Format::tiff:
      return decode_tiff(bytes);
    case Format::gif:
      return decode_gif(bytes);
    case Format::bmp:
      return decode_bmp(bytes);
    case Format::unknown:
      break;
  }
  return failure(DecodeFailure::unsupported, "unsupported image format");
}

}  // namespace vandrelle::image
