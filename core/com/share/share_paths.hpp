// Where a WebDAV request path leads: from the URL path to the user's share and the path inside it.
//
// A request path is cut into segments at "/" (empty segments dropped) and each segment is
// percent-decoded once. The segments of the base path must come first. A decoded segment that is
// "." or "..", holds a NUL byte or a "/" (an encoded "%2F") is refused before any share is looked
// up, so no path can climb out of a share by its text; the local view (local_view.hpp) keeps links
// from leading out. Everything here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_records/share_config.hpp"

namespace vandrelle::com::share {

// The path below the base path, as decoded segments; empty at the virtual root.
struct DavPath {
  std::vector<std::string> segments;
  bool trailing_slash = false;

  bool operator==(const DavPath&) const = default;
};

enum class PathRefusal : std::uint8_t {
  outside_base,  // the path does not start with the base path's segments
  bad_segment,   // ".", "..", NUL or an encoded "/" in a segment
};

// `raw_path` is the request target's path part, still encoded; `base_path` the normalised base.
std::expected<DavPath, PathRefusal> parse_dav_path(std::string_view raw_path, std::string_view base_path);
// The "Destination" header of COPY and MOVE: an absolute URL (its authority is not compared: the
// client may name this host in many ways) or an absolute path; checked as parse_dav_path checks.
std::expected<DavPath, PathRefusal> parse_destination(std::string_view header, std::string_view base_path);

// True at the virtual root: a path text that is empty or only "/" characters.
bool is_share_root_path(std::string_view path);

// The href of a path in replies: the base path and the segments, each percent-encoded (everything
// but unreserved characters), with a final "/" for a folder.
std::string dav_href(std::string_view base_path, const std::vector<std::string>& segments, bool folder);

enum class ResolveError : std::uint8_t { not_found, forbidden };

struct ResolvedShare {
  std::string rel;  // the path inside the share, relative ("" for the share's folder itself)
  std::string share_name;
  std::string root;  // the share's local folder
  bool read_only = false;
};

// The user's share named by the first segment. No such user: forbidden; no share segment or no
// share of that name: not found; a share segment that is not valid UTF-8: forbidden.
std::expected<ResolvedShare, ResolveError> share_find_user_root(const settings_records::ShareConfig& config,
                                                                std::string_view username,
                                                                const DavPath& path);

// The first user of that name, or null.
const settings_records::ShareUser* find_share_user(const settings_records::ShareConfig& config,
                                                   std::string_view username);

// The macOS Finder's marker files, refused so that it does not litter the shares: the two marker
// names at the top of a share and any file named ".localized".
bool is_finder_marker(const ResolvedShare& resolved);

}  // namespace vandrelle::com::share
