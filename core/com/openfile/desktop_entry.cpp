#include "core/com/openfile/desktop_entry.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/http/request_paths.hpp"
#include "core/http/text_codec.hpp"

namespace vandrelle::com::openfile {

namespace {

namespace fs = std::filesystem;

bool regular_file(const fs::path& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

// The extension as a path sees it: after the last "." of the file name; a name that only begins
// with "." has none.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_desktop_extension(const fs::path& path) {
  const auto ext = extension_of(path);
  return ext && base::ascii_iequals(*ext, "desktop");
}

std::string_view trim_ascii_and_unicode(std::string_view text) { return http::trim_unicode(text); }

}  // namespace

bool is_desktop_entry_file(const fs::path& path) {
  struct stat st {};
  return regular_file(path, &st) && is_desktop_extension(path);
}

bool is_directly_executable(const fs::path& path) {
  struct stat st {};
  if (!regular_file(path, &st) || is_desktop_extension(path)) return false;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
  ssize_t n;
  unsigned char head[4] = {};
  {
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return false;
    do n = ::read(fd.get(), head, sizeof head);
    while (n < 0 && errno == EINTR);
  }
  if (n >= 2 && head[0] == '#' && head[1] == '!') return true;
  if (n < 4) return false;
  static constexpr std::array<std::array<unsigned char, 4>, 7> kMagics = {{
      {0x7F, 'E', 'L', 'F'},
      {0xFE, 0xED, 0xFA, 0xCE},
      {0xFE, 0xED, 0xFA, 0xCF},
      {0xCE, 0xFA, 0xED, 0xFE},
      {0xCF, 0xFA, 0xED, 0xFE},
      {0xCA, 0xFE, 0xBA, 0xBE},
      {0xBE, 0xBA, 0xFE, 0xCA},
  }};
  for (const auto& magic : kMagics)
    if (std::memcmp(head, magic.data(), 4) == 0) return true;
  return false;
}

std::optional<std::string> desktop_file_id(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
  if (name.ends_with(".desktop")) return name.substr(0, name.size() - 8);
  return name;
}

void push_unique_path(std::vector<fs::path>& list, const fs::path& path) {
  for (const fs::path& listed : list)
    if (listed == path) return;  // fs::path compares component by component
  list.push_back(path);
}

std::vector<std::pair<std::string, std::string>> desktop_entry_group(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> lines;
  bool in_entry = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_ascii_and_unicode(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    lines.emplace_back(trim_ascii_and_unicode(line.substr(0, eq)),
                       trim_ascii_and_unicode(line.substr(eq + 1)));
  }
  return lines;
}

std::expected<DesktopEntry, OpenError> parse_desktop_entry(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return open_failure(OpenFailure::entry, std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return open_failure(OpenFailure::entry, std::strerror(errno));
  const std::string text = buffer.str();
  if (!base::is_valid_utf8(text))
    return open_failure(OpenFailure::entry, "stream did not contain valid UTF-8");
  std::optional<std::string> exec, name, work;
  for (auto& [key, value] : desktop_entry_group(text)) {
    if (key == "Exec") exec = value;
    if (key == "Name" && !name) name = value;
    if (key == "Path" && !work) work = value;
  }
  if (!exec) return open_failure(OpenFailure::entry, "Desktop entry missing Exec");
  return DesktopEntry{*exec, name, work};
}

std::vector<std::string> expand_exec_line(std::string_view exec, const std::optional<std::string>& name,
                                          const fs::path& desktop_file) {
  // Phase 1: words.
  std::vector<std::string> words;
  std::string current;
  bool single = false, dquote = false, has_word = false;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(exec.size());) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(exec.data(), i, static_cast<std::int32_t>(exec.size()), c);
    const std::string_view bytes =
        exec.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    if (c == '\\' && !single) {
      if (i < static_cast<std::int32_t>(exec.size())) {
        const std::int32_t next_start = i;
        UChar32 next;
        U8_NEXT(exec.data(), i, static_cast<std::int32_t>(exec.size()), next);
        current.append(
            exec.substr(static_cast<std::size_t>(next_start), static_cast<std::size_t>(i - next_start)));
        has_word = true;
      }
      continue;
    }
    if (c == '\'' && !dquote) {
      single = !single;
      continue;
    }
    if (c == '"' && !single) {
      dquote = !dquote;
      continue;
    }
    if (!single && !dquote && c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      if (has_word) words.push_back(std::move(current));
      current.clear();
      has_word = false;
      continue;
    }
    current.append(bytes);
    has_word = true;
  }
  if (has_word) words.push_back(std::move(current));

  // Phase 2: field codes.
  const std::string file_text = http::utf8_lossy(desktop_file.string());
  std::vector<std::string> args;
  for (const std::string& word : words) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '%') {
        out.push_back(word[i]);
        continue;
      }
      if (i + 1 >= word.size()) break;
      const char code = word[++i];
      // A code is one character: the rest of a multi-byte one goes with it.
      while (i + 1 < word.size() && (static_cast<unsigned char>(word[i + 1]) & 0xC0) == 0x80) ++i;
      if (code == 'k') out += file_text;
      if (code == 'c' && name) out += *name;
      if (code == '%') out.push_back('%');
    }
    const std::string_view trimmed = http::trim_unicode(out);
    if (!trimmed.empty()) args.emplace_back(trimmed);
  }
  return args;
}

}  // namespace vandrelle::com::openfile
