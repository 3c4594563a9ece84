/*
 * Turns the path of a WebDAV request into a share folder and a path inside it, and turns segments
 * back into hrefs for replies. Request paths and Destination headers both end in parse_dav_path,
 * which cuts the text at "/" before it decodes, so an encoded slash cannot create a new segment.
 * share_find_user_root then takes the first segment as the share name and joins the others into
 * the relative path. Nothing is kept between calls.
 */
#include "core/com/share/share_paths.hpp"

#include "base/utf8.hpp"
#include "core/http/text_codec.hpp"

namespace vandrelle::com::share {

namespace {

// The pieces are views into the text of `path`, which must outlive them. "//a/b/" gives "a" and
// "b".
std::vector<std::string_view> raw_segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// Expects decoded text, so "%2e%2e" is tested as "..".
bool segment_allowed(std::string_view decoded) {
  return decoded != "." && decoded != ".." && decoded.find('/') == std::string_view::npos &&
         decoded.find('\0') == std::string_view::npos;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      // High four bits first: byte 0xE9 gives indexes 14 and 9, so "%E9". The unsigned `c` keeps
      // both within the table.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::expected<DavPath, PathRefusal> parse_dav_path(std::string_view raw_path, std::string_view base_path) {
  const auto base = raw_segments(base_path);
  const auto raw = raw_segments(raw_path);
  DavPath out;
  // Every segment is checked, the base path's too: "/share/../x" must not pass as "/x".
  std::vector<std::string> decoded;
  decoded.reserve(raw.size());
  for (const std::string_view piece : raw) {
    std::string text = http::percent_decode(piece);
    if (!segment_allowed(text)) return std::unexpected(PathRefusal::bad_segment);
    decoded.push_back(std::move(text));
  }
  // Must precede the loop below, which reads decoded[i] for every base segment.
  if (decoded.size() < base.size()) return std::unexpected(PathRefusal::outside_base);
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (decoded[i] != base[i]) return std::unexpected(PathRefusal::outside_base);
  }
  out.segments.assign(std::make_move_iterator(decoded.begin() + static_cast<std::ptrdiff_t>(base.size())),
                      std::make_move_iterator(decoded.end()));
  out.trailing_slash = raw_path.size() > 1 && raw_path.ends_with('/');
  return out;
}

std::expected<DavPath, PathRefusal> parse_destination(std::string_view header, std::string_view base_path) {
  std::string_view path = header;
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos && path.find('/') > scheme) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  if (!path.starts_with('/')) return std::unexpected(PathRefusal::outside_base);
  // Cut before decoding, so an encoded "%3F" stays part of a name.
  path = path.substr(0, path.find_first_of("?#"));
  return parse_dav_path(path, base_path);
}

bool is_share_root_path(std::string_view path) {
  return path.find_first_not_of('/') == std::string_view::npos;
}

std::string dav_href(std::string_view base_path, const std::vector<std::string>& segments, bool folder) {
  std::string out;
  for (const std::string_view piece : raw_segments(base_path)) {
    out.push_back('/');
    append_encoded(out, piece);
  }
  for (const std::string& piece : segments) {
    out.push_back('/');
    append_encoded(out, piece);
  }
  // With no base segments and no `segments` the result is "/", even when `folder` is false.
  if (folder || out.empty()) out.push_back('/');
  return out;
}

// The pointer leads into `config.users`, so it is valid only while that list lives unchanged.
// Names are compared byte for byte.
const settings_records::ShareUser* find_share_user(const settings_records::ShareConfig& config,
                                                   std::string_view username) {
  for (const auto& user : config.users) {
    if (user.username == username) return &user;
  }
  return nullptr;
}

std::expected<ResolvedShare, ResolveError> share_find_user_root(const settings_records::ShareConfig& config,
                                                                std::string_view username,
                                                                const DavPath& path) {
  const settings_records::ShareUser* user = find_share_user(config, username);
  if (!user) return std::unexpected(ResolveError::forbidden);
  if (path.segments.empty()) return std::unexpected(ResolveError::not_found);
  const std::string& share_name = path.segments.front();
  if (!base::is_valid_utf8(share_name)) return std::unexpected(ResolveError::forbidden);
  for (const auto& item : user->shares) {
    if (item.name != share_name) continue;
    ResolvedShare out{{}, item.name, item.root, item.read_only};
    // Starts at 1 because segment 0 is the share name: "docs", "a", "b" gives "a/b", without the
    // leading slash that would make it absolute.
    for (std::size_t i = 1; i < path.segments.size(); ++i) {
      if (i > 1) out.rel.push_back('/');
      out.rel += path.segments[i];
    }
    return out;
  }
  return std::unexpected(ResolveError::not_found);
}

bool is_finder_marker(const ResolvedShare& resolved) {
  const std::string_view rel = resolved.rel;
  // Compared with the whole relative path, so these two names pass in a subfolder, while
  // "a/.localized" is still caught below.
  if (rel == ".ql_disablethumbnails" || rel == ".metadata_never_index") return true;
  const auto slash = rel.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  return last == ".localized";
}

}  // namespace vandrelle::com::share
