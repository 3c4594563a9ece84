#include "desktop/portal/screenshot_image.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <png.h>

#include "base/text_case.hpp"

namespace vandrelle::desktop::portal {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct PngErrorSlot {
  std::string message;
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp text) {
  auto* slot = static_cast<PngErrorSlot*>(png_get_error_ptr(png));
  if (slot != nullptr) slot->message = text != nullptr ? text : "PNG decoding failed";
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

ImageError format_error(std::string message) {
  return ImageError{ImageError::Kind::kFormat, std::move(message)};
}

// The PNG read: everything between setjmp and the end lives in plain locals owned outside, so a
// longjmp from libpng leaks nothing.
struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngRead() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

std::expected<DecodedImage, ImageError> decode_png(std::FILE* file) {
  PngErrorSlot slot;
  PngRead read;
  read.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &slot, on_png_error, on_png_warning);
  if (read.png == nullptr) return std::unexpected(format_error("could not create the PNG reader"));
  read.info = png_create_info_struct(read.png);
  if (read.info == nullptr) return std::unexpected(format_error("could not create the PNG reader"));

  DecodedImage image;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(read.png)) != 0) {
    return std::unexpected(format_error(fmt::format("Format error decoding Png: {}", slot.message)));
  }
  png_init_io(read.png, file);
  png_read_info(read.png, read.info);

  // Palette and low-depth grey widen to 8 bits, a transparency chunk becomes an alpha channel; the
  // file's own sample width otherwise stays (16-bit samples in host order).
  png_set_expand(read.png);
  if (png_get_bit_depth(read.png, read.info) == 16) png_set_swap(read.png);
  png_set_interlace_handling(read.png);
  png_read_update_info(read.png, read.info);

  const png_uint_32 width = png_get_image_width(read.png, read.info);
  const png_uint_32 height = png_get_image_height(read.png, read.info);
  const int depth = png_get_bit_depth(read.png, read.info);
  const int channels = png_get_channels(read.png, read.info);
  const int colour = png_get_color_type(read.png, read.info);
  const bool wide = depth == 16;
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY:
      image.layout = wide ? PixelLayout::kGrey16 : PixelLayout::kGrey8;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      image.layout = wide ? PixelLayout::kGreyAlpha16 : PixelLayout::kGreyAlpha8;
      break;
    case PNG_COLOR_TYPE_RGB:
      image.layout = wide ? PixelLayout::kRgb16 : PixelLayout::kRgb8;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      image.layout = wide ? PixelLayout::kRgba16 : PixelLayout::kRgba8;
      break;
    default:
      return std::unexpected(format_error(fmt::format("unsupported PNG colour type {}", colour)));
  }
  // The size comes from the header alone: nothing is inflated before it is known to fit.
  const std::uint64_t sample_bytes = wide ? 2 : 1;
  const std::uint64_t row_samples = std::uint64_t{width} * static_cast<std::uint64_t>(channels);
  const std::uint64_t total = row_samples * height * sample_bytes;
  if (total > kMaxDecodedBytes)
    return std::unexpected(
        ImageError{ImageError::Kind::kMemoryLimit,
                   fmt::format("Memory limit exceeded: the image needs {} bytes, the limit is {}", total,
                               kMaxDecodedBytes)});
  if (png_get_rowbytes(read.png, read.info) != row_samples * sample_bytes)
    return std::unexpected(format_error("unexpected PNG row size"));

  image.width = width;
  image.height = height;
  std::uint8_t* base = nullptr;
  if (wide) {
    auto& samples = image.samples.emplace<std::vector<std::uint16_t>>(row_samples * height);
    base = reinterpret_cast<std::uint8_t*>(samples.data());
  } else {
    auto& samples = image.samples.emplace<std::vector<std::uint8_t>>(row_samples * height);
    base = samples.data();
  }
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = base + y * row_samples * sample_bytes;
  png_read_image(read.png, rows.data());
  png_read_end(read.png, nullptr);
  return image;
}

}  // namespace

unsigned DecodedImage::channels() const {
  switch (layout) {
    case PixelLayout::kGrey8:
    case PixelLayout::kGrey16:
      return 1;
    case PixelLayout::kGreyAlpha8:
    case PixelLayout::kGreyAlpha16:
      return 2;
    case PixelLayout::kRgb8:
    case PixelLayout::kRgb16:
    case PixelLayout::kRgb32F:
      return 3;
    default:
      return 4;
  }
}

std::expected<DecodedImage, ImageError> load_screenshot_image(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return std::unexpected(ImageError{ImageError::Kind::kIo, std::strerror(errno)});
  const std::string extension = base::ascii_lower(std::filesystem::path(path).extension().string());
  if (extension != ".png")
    return std::unexpected(ImageError{
        ImageError::Kind::kUnsupported,
        extension.empty()
            ? std::string("The image format could not be determined")
            : fmt::format("The file extension {} was not recognized as an image format", extension)});
  return decode_png(file.get());
}

std::expected<DecodedImage, ImageError> decode_screenshot_portal_image(
    std::expected<DecodedImage, ImageError> loaded) {
  if (!loaded)
    return std::unexpected(ImageError{
        loaded.error().kind, fmt::format("Invalid screenshot portal image: {}", loaded.error().message)});
  return std::move(*loaded);
}

}  // namespace vandrelle::desktop::portal
