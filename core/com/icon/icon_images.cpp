#include "core/com/icon/icon_images.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "base/utf8.hpp"
#include "core/settings/work_paths.hpp"

namespace vandrelle::com::icon {

namespace {

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Owns a GObject reference for the length of a scope.
struct PixbufRef {
  GdkPixbuf* p = nullptr;
  ~PixbufRef() {
    if (p) g_object_unref(p);
  }
};

std::optional<IconPixels> load_file_at_size(const std::string& file, std::uint32_t size) {
  GError* error = nullptr;
  PixbufRef pix{
      gdk_pixbuf_new_from_file_at_size(file.c_str(), static_cast<int>(size), static_cast<int>(size), &error)};
  if (error) g_error_free(error);
  if (!pix.p) return std::nullopt;
  return pixbuf_to_rgba(pix.p);
}

std::optional<std::string> desktop_entry_icon_value(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  std::string text(contents, length);
  g_free(contents);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  GKeyFile* file = g_key_file_new();
  std::optional<std::string> value;
  if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    // The plain key only: the localised variants ("Icon[de]") name the same icon in practice and
    // the daemon has no locale of its own to pick one by.
    if (gchar* icon = g_key_file_get_string(file, "Desktop Entry", "Icon", nullptr)) {
      value = icon;
      g_free(icon);
    }
  }
  g_key_file_free(file);
  return value;
}

// Catmull-Rom: the cubic convolution with B = 0, C = 0.5.
double catmull_rom(double x) {
  x = std::fabs(x);
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

// The weights of every output position along one axis: a first source index and its weights,
// which sum to 1. Shrinking widens the filter by the reduction factor so every source pixel counts.
struct Taps {
  std::size_t first = 0;
  std::vector<double> weights;
};

std::vector<Taps> axis_taps(std::size_t from, std::size_t to) {
  const double ratio = static_cast<double>(from) / static_cast<double>(to);
  const double scale = std::max(ratio, 1.0);
  const double support = 2.0 * scale;
  std::vector<Taps> taps(to);
  for (std::size_t i = 0; i < to; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * ratio;
    const auto lo = static_cast<std::ptrdiff_t>(std::floor(centre - support));
    const auto hi = static_cast<std::ptrdiff_t>(std::ceil(centre + support));
    const std::ptrdiff_t first = std::max<std::ptrdiff_t>(lo, 0);
    const std::ptrdiff_t last = std::min<std::ptrdiff_t>(hi, static_cast<std::ptrdiff_t>(from));
    Taps& t = taps[i];
    t.first = static_cast<std::size_t>(first);
    double sum = 0;
    for (std::ptrdiff_t j = first; j < last; ++j) {
      const double w = catmull_rom((static_cast<double>(j) + 0.5 - centre) / scale);
      t.weights.push_back(w);
      sum += w;
    }
    if (sum != 0)
      for (double& w : t.weights) w /= sum;
  }
  return taps;
}

using Plane = std::vector<double>;  // premultiplied RGBA, 4 doubles per pixel

Plane premultiply(const std::vector<std::uint8_t>& rgba) {
  Plane out(rgba.size());
  for (std::size_t p = 0; p < rgba.size(); p += 4) {
    const double a = rgba[p + 3] / 255.0;
    for (int c = 0; c < 3; ++c) out[p + c] = rgba[p + c] / 255.0 * a;
    out[p + 3] = a;
  }
  return out;
}

std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

std::vector<std::uint8_t> unpremultiply(const Plane& plane) {
  std::vector<std::uint8_t> out(plane.size());
  for (std::size_t p = 0; p < plane.size(); p += 4) {
    const double a = plane[p + 3];
    if (a <= 1.1920929e-7) continue;  // transparent black
    for (int c = 0; c < 3; ++c) out[p + c] = to_byte(plane[p + c] / a);
    out[p + 3] = to_byte(a);
  }
  return out;
}

Plane resample(const Plane& src, std::size_t w, std::size_t h, std::size_t nw, std::size_t nh) {
  // Vertically first, then horizontally.
  const auto vt = axis_taps(h, nh);
  Plane mid(w * nh * 4, 0.0);
  for (std::size_t y = 0; y < nh; ++y)
    for (std::size_t k = 0; k < vt[y].weights.size(); ++k) {
      const double wgt = vt[y].weights[k];
      const double* row = &src[(vt[y].first + k) * w * 4];
      double* out = &mid[y * w * 4];
      for (std::size_t i = 0; i < w * 4; ++i) out[i] += row[i] * wgt;
    }
  const auto ht = axis_taps(w, nw);
  Plane dst(nw * nh * 4, 0.0);
  for (std::size_t y = 0; y < nh; ++y)
    for (std::size_t x = 0; x < nw; ++x)
      for (std::size_t k = 0; k < ht[x].weights.size(); ++k) {
        const double wgt = ht[x].weights[k];
        const double* px = &mid[(y * w + ht[x].first + k) * 4];
        double* out = &dst[(y * nw + x) * 4];
        for (int c = 0; c < 4; ++c) out[c] += px[c] * wgt;
      }
  return dst;
}

std::uint32_t scaled_side(std::uint32_t side, std::uint32_t longest, std::uint32_t size) {
  const std::uint64_t v = (static_cast<std::uint64_t>(side) * size + longest / 2) / longest;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, size));
}

}  // namespace

std::optional<std::string_view> path_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_desktop_file(std::string_view path) {
  const auto ext = path_extension(path);
  if (!ext || ext->size() != 7) return false;
  return base::ascii_iequals(*ext, "desktop");
}

std::optional<IconPixels> lookup_desktop_entry_icon(const std::string& path, std::uint32_t size,
                                                    const ThemeIconLoader& theme) {
  const auto value = desktop_entry_icon_value(path);
  if (!value) return std::nullopt;
  if (value->starts_with('/') && exists_following_links(*value)) return load_file_at_size(*value, size);
  if (theme) {
    if (auto pixels = theme(*value, size)) return pixels;
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  for (const char* ext : {"png", "svg", "xpm", "ico"}) {
    // An absolute value stays absolute: joining a folder with it gives the value itself.
    const std::string candidate = (folder / (*value + "." + ext)).string();
    if (!exists_following_links(candidate)) continue;
    if (auto pixels = load_file_at_size(candidate, size)) return pixels;
  }
  return std::nullopt;
}

IconPixels pixbuf_to_rgba(const PixbufBytes& image) {
  IconPixels out;
  const int width = std::max(image.width, 0), height = std::max(image.height, 0);
  const int channels = std::max(image.channels, 0);
  const std::size_t stride = static_cast<std::size_t>(std::max(image.rowstride, 0));
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  if (width < 1 || height < 1 || channels < 3) return out;
  out.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y)
    for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
      const std::size_t at = y * stride + x * static_cast<std::size_t>(channels);
      if (at + static_cast<std::size_t>(channels) > image.bytes.size()) {
        out.pixels.clear();
        return out;
      }
      const std::uint8_t* p = &image.bytes[at];
      out.pixels.insert(out.pixels.end(), {p[0], p[1], p[2], channels == 3 ? std::uint8_t{255} : p[3]});
    }
  return out;
}

IconPixels pixbuf_to_rgba(GdkPixbuf* pixbuf) {
  GBytes* bytes = gdk_pixbuf_read_pixel_bytes(pixbuf);
  gsize length = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &length));
  IconPixels out = pixbuf_to_rgba(PixbufBytes{
      gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), gdk_pixbuf_get_n_channels(pixbuf),
      gdk_pixbuf_get_rowstride(pixbuf), std::span<const std::uint8_t>(data, data ? length : 0)});
  g_bytes_unref(bytes);
  return out;
}

std::string no_icon_placeholder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path = fs::current_path(ec);
  const fs::path relative = fs::path(settings::work_paths::kResourcesFolder) / "no_icon";
  path = ec ? relative : path / relative;
  if (!fs::exists(path, ec)) {
    fs::create_directories(path.parent_path(), ec);
    std::ofstream{path};
  }
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) path = canonical;
  const std::string bytes = path.string();
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

std::optional<IconPixels> resize_icon_image(IconPixels image, std::uint32_t size) {
  if (size == 0 || image.width == 0 || image.height == 0) return std::nullopt;
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  if (image.pixels.size() == count * 3) {
    std::vector<std::uint8_t> rgba;
    rgba.reserve(count * 4);
    for (std::size_t i = 0; i < count * 3; i += 3)
      rgba.insert(rgba.end(), {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], 255});
    image.pixels = std::move(rgba);
  } else if (image.pixels.size() != count * 4) {
    return std::nullopt;
  }
  if (image.width == size && image.height == size) return image;
  const std::uint32_t longest = std::max(image.width, image.height);
  const std::uint32_t nw = scaled_side(image.width, longest, size);
  const std::uint32_t nh = scaled_side(image.height, longest, size);
  std::vector<std::uint8_t> scaled =
      nw == image.width && nh == image.height
          ? std::move(image.pixels)
          : unpremultiply(resample(premultiply(image.pixels), image.width, image.height, nw, nh));
  IconPixels square{std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0), size, size};
  const std::size_t left = (size - nw) / 2, top = (size - nh) / 2;
  for (std::size_t y = 0; y < nh; ++y)
    std::copy_n(&scaled[y * nw * 4], nw * 4, &square.pixels[((top + y) * size + left) * 4]);
  return square;
}

std::string_view image_mime_for_ext(std::string_view ext) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTable[] = {
      {"png", "image/png"},    {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
      {"bmp", "image/bmp"},    {"svg", "image/svg+xml"}, {"tif", "image/tiff"},  {"tiff", "image/tiff"},
      {"ico", "image/x-icon"}, {"webp", "image/webp"},   {"heic", "image/heic"}, {"avif", "image/avif"},
  };
  for (const Entry& e : kTable)
    if (e.ext == ext) return e.mime;
  return "application/octet-stream";
}

}  // namespace vandrelle::com::icon
