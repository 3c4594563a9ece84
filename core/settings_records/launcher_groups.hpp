// The quick launcher's groups file, "config/launcher_groups.json" (`LauncherGroupsGetResponse`:
// the icon cache by item path and the user's groups), and `SpaceMapParent`, the identity of one
// folder of the disk-space map on this or a remote server.
//
// An item is stored as its path string, or as {"path", "name"} when it has a display name; in
// memory it is a `LauncherItem`, normalised while it is read. Records take the object or the
// positional form ("Entry", the item object, only the object form).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_records/error.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::settings_records {

struct LauncherItem {
  std::string path;
  std::optional<std::string> name;

  bool operator==(const LauncherItem&) const = default;
};

struct IconInfo {
  std::string icon_base64;
  std::uint32_t version = 0;  // 0: fetch again

  bool operator==(const IconInfo&) const = default;
};

struct Group {
  std::string name;
  std::vector<LauncherItem> items;

  bool operator==(const Group&) const = default;
};

struct LauncherGroupsGetResponse {
  std::map<std::string, IconInfo> icons;  // by item path; unordered in the file
  std::vector<Group> groups;

  bool operator==(const LauncherGroupsGetResponse&) const = default;
};

struct SpaceMapParent {
  std::uint8_t drive_index = 0;
  std::optional<std::uint32_t> file_id;
  std::string server_name;
  std::string full_path;

  bool operator==(const SpaceMapParent&) const = default;
};

// The item to keep: the path unchanged; in the name every control character (U+0000..U+001F,
// U+007F..U+009F) becomes a space, white space is trimmed, the first 64 characters stay and it is
// trimmed again; the name is dropped when then empty or equal to the path's last non-empty
// component ("/" and "\" separate; the whole path when it has none).
LauncherItem normalize_launcher_item(LauncherItem item);

// A string (the path) or an {path, name} object; anything else fails with
// "data did not match any variant of untagged enum LauncherItemRepr". Normalised.
json::Status read_json(json::Reader& r, LauncherItem& out);
json::Status read_json(json::Reader& r, IconInfo& out);
json::Status read_json(json::Reader& r, Group& out);
json::Status read_json(json::Reader& r, LauncherGroupsGetResponse& out);
json::Status read_json(json::Reader& r, SpaceMapParent& out);
void write_json(json::Writer& w, const LauncherItem& v);
void write_json(json::Writer& w, const IconInfo& v);
void write_json(json::Writer& w, const Group& v);
// "icons" first, "groups" second.
void write_json(json::Writer& w, const LauncherGroupsGetResponse& v);
// Compact object value; "file_id" null when none.
void write_space_map_parent(json::Writer& w, const SpaceMapParent& v);
void write_json(json::Writer& w, const SpaceMapParent& v);

json::Result<std::vector<Group>> deserialize_launcher_group(json::Reader& r);
json::Result<std::vector<LauncherItem>> deserialize_launcher_item_list(json::Reader& r);
json::Result<std::map<std::string, IconInfo>> deserialize_icon_map(json::Reader& r);

// Reads the file at `path`: none when it does not exist; errors "Failed to read saved data"
// (kRead) and "Failed to parse saved data" (kParse).
std::expected<std::optional<LauncherGroupsGetResponse>, Error> load_launcher_groups(
    const std::filesystem::path& path);

// Writes the indented form through a temporary file in the file's folder (created with its
// parents), flushed and renamed over the file. Error "Failed to save data" (kWrite).
std::expected<void, Error> save_launcher_groups(const std::filesystem::path& path,
                                                const LauncherGroupsGetResponse& groups);

}  // namespace vandrelle::settings_records
