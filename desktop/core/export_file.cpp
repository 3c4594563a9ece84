#include "desktop/core/export_file.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace vandrelle::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kDefaultName = "vandrelle-export.txt";
// Past this many numbered names the clock picks one; O_EXCL still keeps an existing file whole.
constexpr int kNumberedTries = 9999;

int sextet(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes come back as U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!unicode_space(next_code_point(s, next))) break;
    start = next;
  }
  std::size_t end = start;
  std::size_t last_content_end = start;
  while (end < s.size()) {
    if (!unicode_space(next_code_point(s, end))) last_content_end = end;
  }
  return s.substr(start, last_content_end - start);
}

std::optional<fs::path> xdg_user_dir(std::string_view key, const fs::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const fs::path file = (config && *config ? fs::path(config) : home / ".config") / "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  const std::string prefix = fmt::format("XDG_{}_DIR=", key);
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) return home / fs::path(value.substr(value.size() > 5 ? 6 : 5));
    if (value.starts_with("/")) return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// Creates `target` new and writes all of `bytes`; EEXIST comes back as such so the caller moves on.
int write_new_file(const fs::path& target, std::string_view bytes) {
  base::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return errno;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::unlink(target.c_str());
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (fd.reset() != 0) return errno;
  return 0;
}

// Tries the name, then the numbered names, then a clock-named one; the first that is created new.
std::expected<fs::path, int> save_in_folder(const fs::path& folder, std::string_view name,
                                            std::string_view bytes) {
  fs::path target = folder / fs::path(name);
  int err = write_new_file(target, bytes);
  for (int n = 1; err == EEXIST && n <= kNumberedTries; ++n) {
    target = folder / numbered_export_name(name, std::to_string(n));
    err = write_new_file(target, bytes);
  }
  while (err == EEXIST) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    target = folder / numbered_export_name(name, std::to_string(ms > 0 ? ms : 0));
    err = write_new_file(target, bytes);
    // Two saves in one millisecond would pick the same name: step on to the next one.
    if (err == EEXIST) ::usleep(1000);
  }
  if (err != 0) return std::unexpected(err);
  return target;
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Kind::length:
      return "Invalid input length.";
    case Kind::byte:
      return fmt::format("Invalid byte {}, offset {}.", byte, offset);
    case Kind::last_symbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
  }
  return "Invalid input.";
}

std::expected<std::string, Base64Error> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(Base64Error{Base64Error::Kind::length, 0, 0});
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++pads;
        v[k] = 0;
        continue;
      }
      if (pads > 0 || (v[k] = sextet(c)) < 0)
        return std::unexpected(Base64Error{Base64Error::Kind::byte, static_cast<unsigned char>(c), i + k});
    }
    const std::uint32_t triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    if ((pads == 1 && (v[2] & 0x3)) || (pads == 2 && (v[1] & 0xF)))
      return std::unexpected(Base64Error{Base64Error::Kind::last_symbol,
                                         static_cast<unsigned char>(text[i + 3 - pads]), i + 3 - pads});
    out.push_back(static_cast<char>(triple >> 16));
    if (pads < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pads < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return out;
}

std::string clean_export_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_space(name);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(trimmed, i);
    const bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
                     std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
    if (bad) {
      out += '_';
    } else if (c == 0xFFFD && !(i - start == 3)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(trimmed.substr(start, i - start));
    }
  }
  return out.empty() ? std::string(kDefaultName) : out;
}

std::string numbered_export_name(std::string_view name, std::string_view suffix) {
  if (name == "." || name == "..") return fmt::format("vandrelle-export-{}", suffix);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}-{}", name, suffix);
  return fmt::format("{}-{}.{}", name.substr(0, dot), suffix, name.substr(dot + 1));
}

std::vector<fs::path> export_candidate_folders() {
  const fs::path home = home_folder();
  std::vector<fs::path> folders;
  const auto add = [&](const std::optional<fs::path>& folder) {
    if (!folder || folder->empty()) return;
    for (const fs::path& seen : folders) {
      if (seen.lexically_normal() == folder->lexically_normal()) return;
    }
    folders.push_back(*folder);
  };
  if (!home.empty()) {
    add(xdg_user_dir("DOWNLOAD", home));
    add(xdg_user_dir("DOCUMENTS", home));
    add(xdg_user_dir("DESKTOP", home));
    add(home);
  }
  const char* tmp = std::getenv("TMPDIR");
  add(fs::path(tmp && *tmp ? tmp : "/tmp"));
  return folders;
}

std::string ExportSaveError::message() const {
  std::string out = "Failed to save export file in all fallback directories: ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const ExportFolderFailure& f = failures[i];
    // The system's own text for the write's errno, as strerror gives it.
    const std::string why = f.folder_not_made ? f.error.message() : std::strerror(f.error.value());
    out += fmt::format("{}{} ({}): {}", i ? " | " : "",
                       f.folder_not_made ? "create dir failed" : "write failed", f.path.string(), why);
  }
  return out;
}

std::expected<fs::path, ExportSaveError> save_export_bytes(std::string_view name, std::string_view bytes,
                                                           const std::vector<fs::path>& folders) {
  ExportSaveError error;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      error.failures.push_back({true, folder, ec});
      continue;
    }
    auto saved = save_in_folder(folder, name, bytes);
    if (!saved) {
      error.failures.push_back(
          {false, folder / fs::path(name), std::error_code(saved.error(), std::generic_category())});
      continue;
    }
    return *saved;
  }
  return std::unexpected(std::move(error));
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint8_t>(bytes[i]) << 16) |
                            (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace vandrelle::desktop
