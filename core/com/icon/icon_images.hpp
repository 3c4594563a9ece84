// Turning files of this machine into icon pixels and shaping them: the icon a desktop entry names,
// the copy of a toolkit image into plain RGBA, the empty placeholder file whose generic icon
// replaces failed lookups, the fitting of an icon into a square, and an image file's content type.
//
// Nothing here calls the toolkit itself (GLib's key files and gdk-pixbuf only): every function runs
// on any thread. A theme loader handed to lookup_desktop_entry_icon may be bound to the toolkit's
// theme, and then it runs only on the toolkit thread (toolkit_worker.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/com/icon/icon_types.hpp"

typedef struct _GdkPixbuf GdkPixbuf;

namespace vandrelle::com::icon {

// The extension of a path: the text after the last "." of its last "/"-separated component, where
// a "." that begins the component does not count. None without one.
std::optional<std::string_view> path_extension(std::string_view path);

// True when the path's extension is "desktop" in any mix of ASCII case.
bool is_desktop_file(std::string_view path);

// Loads the theme icon of a name at a size (the toolkit's theme, or the theme's files); none when
// the theme has no such icon. An empty loader stands for no theme at all.
using ThemeIconLoader = std::function<std::optional<IconPixels>(const std::string& name, std::uint32_t size)>;

// The icon that the "Icon" key of the "Desktop Entry" group names, at most size by size: an
// absolute path that exists is loaded as an image (and only that is tried), otherwise the theme's
// icon of that name, otherwise a file of that name with the extension png, svg, xpm or ico beside
// the entry. None when the entry cannot be read or parsed, has no such key, or nothing loads.
std::optional<IconPixels> lookup_desktop_entry_icon(const std::string& path, std::uint32_t size,
                                                    const ThemeIconLoader& theme);

// A toolkit image's bytes as they sit in memory, for pixbuf_to_rgba.
struct PixbufBytes {
  int width = 0;
  int height = 0;
  int channels = 0;
  int rowstride = 0;
  std::span<const std::uint8_t> bytes;
};

// RGBA rows without gaps: 3 channels gain alpha 255, 4 or more keep their first four bytes. Fewer
// than 3 channels, or bytes that end before a pixel does, give no pixels (with width and height).
IconPixels pixbuf_to_rgba(const PixbufBytes& image);
IconPixels pixbuf_to_rgba(GdkPixbuf* pixbuf);

// The absolute path of "resources/no_icon" under the working directory, created empty (with its
// folder) when missing; creation failures are ignored.
std::string no_icon_placeholder();

// Fits the image (RGBA, or RGB of width*height*3 bytes) into a size by size square of transparent
// black: the longer side becomes `size` (Catmull-Rom resampling on premultiplied alpha), centred.
// None for size 0, an empty image or a byte count that is neither RGBA nor RGB.
std::optional<IconPixels> resize_icon_image(IconPixels image, std::uint32_t size);

// The content type of an image file by its (already lower-cased) extension;
// "application/octet-stream" for any other text.
std::string_view image_mime_for_ext(std::string_view ext);

}  // namespace vandrelle::com::icon
