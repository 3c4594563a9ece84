#include "desktop/core/desktop_entry.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"

namespace vandrelle::desktop {

namespace fs = std::filesystem;

namespace {

// Inside a quoted Exec argument the desktop-entry format escapes twice: once for the quoting, once for
// the string value the key is.
std::string quote_exec(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\\\"";
        break;
      case '$':
        out += "\\\\$";
        break;
      case '`':
        out += "\\\\`";
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string escape_string_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += "\\s";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DesktopEntryError::message() const {
  switch (kind) {
    case Kind::no_home:
      return "neither an absolute XDG_DATA_HOME nor HOME is available";
    case Kind::home_not_absolute:
      return fmt::format("HOME is not an absolute path: {}", text);
    case Kind::executable_unknown:
      return detail;
    case Kind::executable_not_utf8:
      return fmt::format("executable path is not valid UTF-8: {}", text);
    case Kind::executable_has_equals:
      return fmt::format(
          "executable path cannot be represented in a desktop Exec key because it contains '=': {}", text);
    case Kind::icon_not_utf8:
      return fmt::format("desktop path is not valid UTF-8: {}", text);
    case Kind::read_failed:
      return fmt::format("failed to read {}", text);
    case Kind::replace_failed:
      return fmt::format("failed to replace {}: {}", text, detail);
  }
  return detail;
}

std::expected<fs::path, DesktopEntryError> xdg_data_home() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(DesktopEntryError{DesktopEntryError::Kind::no_home, "", ""});
  if (*home != '/')
    return std::unexpected(DesktopEntryError{DesktopEntryError::Kind::home_not_absolute, home, ""});
  return fs::path(home) / ".local/share";
}

std::expected<fs::path, DesktopEntryError> standalone_executable() {
  struct stat st;
  if (const char* image = std::getenv("APPIMAGE"); image && ::stat(image, &st) == 0 && S_ISREG(st.st_mode))
    return fs::path(image);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(
        DesktopEntryError{DesktopEntryError::Kind::executable_unknown, "/proc/self/exe", ec.message()});
  return exe;
}

std::expected<std::string, DesktopEntryError> desktop_entry_text(const fs::path& executable,
                                                                 const fs::path& icon) {
  const std::string exe = executable.string();
  if (!base::is_valid_utf8(exe))
    return std::unexpected(DesktopEntryError{DesktopEntryError::Kind::executable_not_utf8, exe, ""});
  if (exe.find('=') != std::string::npos)
    return std::unexpected(DesktopEntryError{DesktopEntryError::Kind::executable_has_equals, exe, ""});
  const std::string icon_text = icon.string();
  if (!base::is_valid_utf8(icon_text))
    return std::unexpected(DesktopEntryError{DesktopEntryError::Kind::icon_not_utf8, icon_text, ""});
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Vandrelle\nComment=Vandrelle Desktop\nExec={}\n"
      "Icon={}\nTerminal=false\nCategories=Utility;\nStartupWMClass=vandrelle-desktop\nNoDisplay=true\n",
      quote_exec(exe), escape_string_value(icon_text));
}

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string icon_file_name(std::string_view png_bytes) {
  return fmt::format("vandrelle-desktop-{:016x}.png", fnv1a_64(png_bytes));
}

std::expected<bool, DesktopEntryError> write_if_changed(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto current = base::read_file(path);
    if (!current)
      return std::unexpected(DesktopEntryError{DesktopEntryError::Kind::read_failed, path.string(), ""});
    if (*current == bytes) return false;
  }
  if (auto written = base::write_file_atomic(path, bytes, {.new_file_mode = 0644}); !written)
    return std::unexpected(
        DesktopEntryError{DesktopEntryError::Kind::replace_failed, path.string(), written.error().message()});
  return true;
}

std::optional<std::string> file_uri_to_path(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string path;
  if (text.starts_with("file://")) {
    std::string_view rest = text.substr(7);
    if (rest.starts_with("localhost/")) {
      rest.remove_prefix(9);
    } else if (!rest.starts_with("/")) {
      return std::nullopt;
    }
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%' && i + 2 < rest.size() + 0 && hex_value(rest[i + 1]) >= 0 &&
          hex_value(rest[i + 2]) >= 0) {
        path += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
        i += 2;
      } else {
        path += rest[i];
      }
    }
    if (!base::is_valid_utf8(path)) return std::nullopt;
  } else {
    path = std::string(text);
  }
  if (!path.starts_with("/") || path.starts_with("//")) return std::nullopt;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t len = base::valid_utf8_sequence_length(path, i);
    if (len == 0) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(path[i]);
    if (b0 < 0x20 || b0 == 0x7F) return std::nullopt;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (len == 2 && b0 == 0xC2 && static_cast<unsigned char>(path[i + 1]) <= 0x9F) return std::nullopt;
    i += len;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace vandrelle::desktop
