#include "core/com/download/file_responder.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <sys/stat.h>
#include <uchardet/uchardet.h>
#include <unistd.h>

#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace vandrelle::com::download {

namespace {

constexpr std::size_t kSniffBytes = 1024;
// A download is streamed in pieces of this size (a large file moves in fewer, larger steps).
constexpr std::size_t kChunkBytes = 1u << 20;

using base::ascii_lower;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "/etc/mime.types": a media type, then the extensions it covers; the first type listed for an
// extension wins. Read once per process.
const std::unordered_map<std::string, std::string>& extension_table() {
  static const auto table = [] {
    std::unordered_map<std::string, std::string> map;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      std::size_t pos = line.find_first_of(" \t");
      if (pos == std::string::npos) continue;
      const std::string type = line.substr(0, pos);
      while (pos < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", pos);
        if (start == std::string::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        map.try_emplace(ascii_lower(std::string_view(line).substr(start, end - start)), type);
        pos = end;
      }
    }
    return map;
  }();
  return table;
}

// uchardet's names and the names the WHATWG Encoding Standard gives the same encodings.
std::string whatwg_name(std::string_view detected) {
  const std::string name = ascii_lower(detected);
  static const std::unordered_map<std::string, std::string> names = {
      {"utf-8", "utf-8"},
      {"ascii", "windows-1252"},
      {"iso-8859-1", "windows-1252"},
      {"windows-1252", "windows-1252"},
      {"iso-8859-2", "ISO-8859-2"},
      {"iso-8859-5", "ISO-8859-5"},
      {"iso-8859-7", "ISO-8859-7"},
      {"iso-8859-8", "ISO-8859-8"},
      {"iso-8859-9", "windows-1254"},
      {"iso-8859-15", "ISO-8859-15"},
      {"windows-1250", "windows-1250"},
      {"windows-1251", "windows-1251"},
      {"windows-1253", "windows-1253"},
      {"windows-1255", "windows-1255"},
      {"windows-1256", "windows-1256"},
      {"windows-1257", "windows-1257"},
      {"windows-1258", "windows-1258"},
      {"koi8-r", "KOI8-R"},
      {"koi8-u", "KOI8-U"},
      {"ibm866", "IBM866"},
      {"mac-cyrillic", "x-mac-cyrillic"},
      {"gb18030", "GBK"},
      {"gb2312", "GBK"},
      {"gbk", "GBK"},
      {"big5", "Big5"},
      {"euc-tw", "Big5"},
      {"shift_jis", "Shift_JIS"},
      {"euc-jp", "EUC-JP"},
      {"iso-2022-jp", "ISO-2022-JP"},
      {"euc-kr", "EUC-KR"},
      {"uhc", "EUC-KR"},
      {"tis-620", "windows-874"},
      {"utf-16", "UTF-16LE"},
      {"utf-16le", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
  };
  const auto it = names.find(name);
  return it != names.end() ? it->second : "windows-1252";
}

// Valid UTF-8 apart from a sequence that the sample's end cut short.
bool utf8_sample(std::string_view head) {
  if (base::is_valid_utf8(head)) return true;
  for (std::size_t cut = 1; cut <= 3 && cut < head.size(); ++cut) {
    const auto lead = static_cast<unsigned char>(head[head.size() - cut]);
    if (lead >= 0xC0) return base::is_valid_utf8(head.substr(0, head.size() - cut));
    if (lead < 0x80) return false;
  }
  return false;
}

std::string_view type_family(std::string_view type) { return type.substr(0, type.find('/')); }
std::string subtype_of(std::string_view type) {
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view sub = type.substr(slash + 1);
  sub = sub.substr(0, sub.find(';'));
  return ascii_lower(trim(sub));
}

bool shown_inline(std::string_view type) {
  const std::string family = ascii_lower(type_family(type));
  const std::string sub = subtype_of(type);
  return family == "text" || family == "image" || family == "video" || family == "audio" || sub == "json" ||
         sub == "javascript";
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string http_date(std::time_t seconds) {
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[static_cast<std::size_t>(tm.tm_wday)],
                     tm.tm_mday, kMonths[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"); other forms read as none.
std::optional<std::time_t> parse_http_date(std::string_view text) {
  text = trim(text);
  if (text.size() != 29 || text.substr(25) != " GMT") return std::nullopt;
  std::tm tm{};
  const std::string copy(text);
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(copy.c_str() + 5, "%2d %3c %4d %2d:%2d:%2d", &day, month, &year, &hour, &minute, &second) !=
      6)
    return std::nullopt;
  const auto found = std::find_if(kMonths.begin(), kMonths.end(), [&](const char* m) {
    return std::string_view(m) == std::string_view(month, 3);
  });
  if (found == kMonths.end()) return std::nullopt;
  tm.tm_mday = day;
  tm.tm_mon = static_cast<int>(found - kMonths.begin());
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

// Entity tags listed in If-Match / If-None-Match: "*" or a comma-separated list; `weak` compares
// the opaque parts only.
bool etag_listed(std::string_view header, std::string_view etag, bool weak) {
  header = trim(header);
  if (header == "*") return true;
  const auto opaque = [](std::string_view tag) {
    tag = trim(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    const std::string_view item = trim(header.substr(0, comma));
    if (weak ? opaque(item) == opaque(etag) : (!item.starts_with("W/") && item == etag)) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The quoted form of a file name for "content-disposition"; none when it cannot be a header value.
std::optional<std::string> attachment_value(std::string_view name) {
  std::string value = "attachment; filename=\"";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return std::nullopt;
    if (c == '"' || c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  value.push_back('"');
  return value;
}

std::string read_head(int fd) {
  std::string head(kSniffBytes, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + filled, head.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  head.resize(filled);
  return head;
}

void plain_text(http::HttpReply& reply, std::uint16_t status, std::string_view text) {
  reply.status = status;
  reply.headers.set("content-type", "text/plain; charset=utf-8");
  reply.write(text);
}

}  // namespace

std::optional<std::string> media_type_for_extension(std::string_view extension) {
  const auto& table = extension_table();
  const auto it = table.find(ascii_lower(extension));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool looks_like_text(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF") || head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF"))
    return true;
  if (head.find('\0') != std::string_view::npos) return false;
  return !head.starts_with("%PDF") && !head.starts_with("\x89PNG\r\n\x1A\n");
}

std::string detect_charset(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) return "utf-8";
  if (head.starts_with("\xFF\xFE")) return "UTF-16LE";
  if (head.starts_with("\xFE\xFF")) return "UTF-16BE";
  if (utf8_sample(head)) return "utf-8";
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(uchardet_new(),
                                                                                          &uchardet_delete);
  if (!detector) return "windows-1252";
  uchardet_handle_data(detector.get(), head.data(), head.size());
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  return whatwg_name(name ? name : "");
}

std::string content_type_for(std::string_view file_name, std::string_view head) {
  // The extension as a path sees it: after the last ".", and a name that only begins with "." has none.
  const std::size_t dot = file_name.rfind('.');
  std::string type;
  if (dot == std::string_view::npos || dot == 0) {
    if (!looks_like_text(head)) return "application/octet-stream";
    type = "text/plain";
  } else {
    type = media_type_for_extension(file_name.substr(dot + 1)).value_or("application/octet-stream");
  }
  const std::string sub = subtype_of(type);
  const bool texty =
      ascii_lower(type_family(type)) == "text" || sub == "xml" || sub == "json" || sub == "javascript";
  if (texty && ascii_lower(type).find("charset=") == std::string::npos)
    type += "; charset=" + detect_charset(head);
  return type;
}

RangeDecision decide_range(std::string_view value, std::uint64_t size) {
  value = trim(value);
  if (!value.starts_with("bytes=")) return {};
  value.remove_prefix(6);
  bool any_valid = false;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view range = trim(value.substr(0, comma));
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view a = trim(range.substr(0, dash));
    const std::string_view b = trim(range.substr(dash + 1));
    if (a.empty()) {
      // A suffix: the last N bytes.
      const auto n = parse_u64(b);
      if (!n) return {};
      any_valid = true;
      if (*n > 0 && size > 0) return {RangeOutcome::partial, {size - std::min(*n, size), size - 1}};
    } else {
      const auto first = parse_u64(a);
      if (!first) return {};
      std::optional<std::uint64_t> last;
      if (!b.empty()) {
        last = parse_u64(b);
        if (!last || *last < *first) return {};
      }
      any_valid = true;
      if (*first < size)
        return {RangeOutcome::partial, {*first, std::min(last.value_or(size - 1), size - 1)}};
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return any_valid ? RangeDecision{RangeOutcome::unsatisfiable, {}} : RangeDecision{};
}

void respond_with_file(const http::HttpRequest& request, http::HttpReply& reply, int file_fd,
                       std::string_view file_name) {
  base::UniqueFd file(file_fd);  // closed on every answer without the file
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    plain_text(reply, 500, "Failed to serve file");
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string type = content_type_for(file_name, read_head(fd));
  const std::string etag =
      fmt::format("\"{:x}-{:x}-{:x}\"", size, static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  const std::time_t mtime = st.st_mtim.tv_sec;
  reply.headers.set("content-type", type);
  reply.headers.set("etag", etag);
  reply.headers.set("last-modified", http_date(mtime));
  reply.headers.set("accept-ranges", "bytes");
  if (shown_inline(type)) {
    reply.headers.set("content-disposition", "inline");
  } else if (auto value = attachment_value(file_name.empty() ? "file" : file_name)) {
    reply.headers.set("content-disposition", *value);
  }

  const auto& headers = request.headers;
  // Preconditions come before ranges: a failed one answers without the file.
  if (const auto if_match = headers.get("if-match")) {
    if (!etag_listed(*if_match, etag, false)) {
      reply.status = 412;
      return;
    }
  } else if (const auto since = headers.get("if-unmodified-since")) {
    if (const auto when = parse_http_date(*since); when && mtime > *when) {
      reply.status = 412;
      return;
    }
  }
  bool current = false;
  if (const auto none_match = headers.get("if-none-match")) {
    current = etag_listed(*none_match, etag, true);
  } else if (const auto since = headers.get("if-modified-since")) {
    const auto when = parse_http_date(*since);
    current = when && mtime <= *when;
  }
  if (current) {
    reply.status = 304;
    return;
  }

  RangeDecision range;
  if (const auto value = headers.get("range")) {
    if (!http::is_visible_ascii(*value)) {
      reply.status = 400;
      return;
    }
    range = decide_range(*value, size);
    // If-Range: a copy that changed since the client's tag or date gets the whole file.
    if (const auto if_range = headers.get("if-range"); if_range && range.outcome != RangeOutcome::whole) {
      const std::string_view tag = trim(*if_range);
      const bool same = tag.starts_with('"') ? tag == etag : parse_http_date(tag) == std::optional(mtime);
      if (!same) range = {};
    }
  }
  if (range.outcome == RangeOutcome::unsatisfiable) {
    reply.status = 416;
    reply.headers.set("content-range", fmt::format("bytes */{}", size));
    return;
  }
  if (range.outcome == RangeOutcome::partial) {
    if (::lseek(fd, static_cast<off_t>(range.range.first), SEEK_SET) < 0) {
      plain_text(reply, 500, "Failed to serve file");
      return;
    }
    reply.status = 206;
    reply.headers.set("content-range",
                      fmt::format("bytes {}-{}/{}", range.range.first, range.range.last, size));
    reply.set_file_body(file.release(), range.range.last - range.range.first + 1, kChunkBytes);
    return;
  }
  reply.status = 200;
  reply.set_file_body(file.release(), size, kChunkBytes);
}

}  // namespace vandrelle::com::download
