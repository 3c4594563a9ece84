#include "core/settings_records/launcher_groups.hpp"

#include "base/utf8.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/settings_records/text_util.hpp"
#include "core/util/json/record_reader.hpp"

namespace vandrelle::settings_records {

namespace {

constexpr std::size_t kMaxNameChars = 64;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The name with control characters as spaces, cut to its first 64 code points.
std::string clean_name(std::string_view name) {
  std::string spaced;
  spaced.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = detail::decode_utf8(name, i, cp);
    if (is_control(cp)) {
      spaced.push_back(' ');
    } else {
      spaced.append(name.substr(i, n));
    }
    i += n;
  }
  const std::string_view trimmed = detail::trim(spaced);
  std::size_t cut = 0;
  for (std::size_t count = 0; cut < trimmed.size() && count < kMaxNameChars; ++count) {
    char32_t cp = 0;
    cut += detail::decode_utf8(trimmed, cut, cp);
  }
  return std::string(detail::trim(trimmed.substr(0, cut)));
}

std::string_view last_component(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  if (p.empty()) return path;
  const std::size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

json::Status read_entry(json::Reader& r, LauncherItem& out) {
  return json::read_record(r, msg::kRecordEntry,
                           {json::required("path", out.path), json::defaulted("name", out.name)});
}

}  // namespace

LauncherItem normalize_launcher_item(LauncherItem item) {
  if (item.name) {
    std::string name = clean_name(*item.name);
    if (name.empty() || name == last_component(item.path)) {
      item.name.reset();
    } else {
      item.name = std::move(name);
    }
  }
  return item;
}

json::Status read_json(json::Reader& r, LauncherItem& out) {
  // The item is read whole first, so that either shape can be tried and a value of neither
  // shape fails with the one message every reader of the item gives.
  auto raw = r.read_raw();
  if (!raw) return std::unexpected(std::move(raw.error()));
  LauncherItem item;
  bool ok = false;
  if (raw->is_string()) {
    json::Reader inner = raw->reader();
    auto path = inner.read_string();
    ok = path.has_value();
    if (ok) item.path = std::move(*path);
  } else if (raw->is_object()) {
    json::Reader inner = raw->reader();
    ok = read_entry(inner, item).has_value();
  }
  if (!ok) return std::unexpected(r.fix(json::Error::custom(std::string(msg::kLauncherItemMismatch))));
  out = normalize_launcher_item(std::move(item));
  return {};
}

json::Status read_json(json::Reader& r, IconInfo& out) {
  return json::read_record(
      r, msg::kRecordIconInfo,
      {json::required("icon_base64", out.icon_base64), json::defaulted("version", out.version)});
}

json::Status read_json(json::Reader& r, Group& out) {
  return json::read_record(r, msg::kRecordGroup,
                           {json::required("name", out.name), json::required("items", out.items)});
}

json::Status read_json(json::Reader& r, LauncherGroupsGetResponse& out) {
  return json::read_record(r, msg::kRecordLauncherGroupsGetResponse,
                           {json::required("icons", out.icons), json::required("groups", out.groups)});
}

json::Status read_json(json::Reader& r, SpaceMapParent& out) {
  return json::read_record(
      r, msg::kRecordSpaceMapParent,
      {json::required("drive_index", out.drive_index), json::optional("file_id", out.file_id),
       json::required("server_name", out.server_name), json::required("full_path", out.full_path)});
}

void write_json(json::Writer& w, const LauncherItem& v) {
  if (!v.name) {
    w.string(v.path);
    return;
  }
  w.begin_object();
  w.member("path", v.path);
  w.member("name", *v.name);
  w.end_object();
}

void write_json(json::Writer& w, const IconInfo& v) {
  w.begin_object();
  w.member("icon_base64", v.icon_base64);
  w.member("version", v.version);
  w.end_object();
}

void write_json(json::Writer& w, const Group& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("items", v.items);
  w.end_object();
}

void write_json(json::Writer& w, const LauncherGroupsGetResponse& v) {
  w.begin_object();
  w.member("icons", v.icons);
  w.member("groups", v.groups);
  w.end_object();
}

void write_space_map_parent(json::Writer& w, const SpaceMapParent& v) {
  w.begin_object();
  w.member("drive_index", v.drive_index);
  w.member("file_id", v.file_id);
  w.member("server_name", v.server_name);
  w.member("full_path", v.full_path);
  w.end_object();
}

void write_json(json::Writer& w, const SpaceMapParent& v) { write_space_map_parent(w, v); }

json::Result<std::vector<Group>> deserialize_launcher_group(json::Reader& r) {
  std::vector<Group> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Result<std::vector<LauncherItem>> deserialize_launcher_item_list(json::Reader& r) {
  std::vector<LauncherItem> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Result<std::map<std::string, IconInfo>> deserialize_icon_map(json::Reader& r) {
  std::map<std::string, IconInfo> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::expected<std::optional<LauncherGroupsGetResponse>, Error> load_launcher_groups(
    const std::filesystem::path& path) {
  const detail::ReadOutcome file = detail::read_settings_file(path);
  if (file.state == detail::ReadState::kMissing) return std::nullopt;
  if (file.state == detail::ReadState::kUnreadable || !base::is_valid_utf8(file.text))
    return std::unexpected(Error::read(std::string(msg::kFailedToReadSavedData), file.cause));
  auto parsed = json::parse<LauncherGroupsGetResponse>(file.text);
  if (!parsed)
    return std::unexpected(Error::parse(std::string(msg::kFailedToParseSavedData), parsed.error().message()));
  return std::optional<LauncherGroupsGetResponse>(std::move(*parsed));
}

std::expected<void, Error> save_launcher_groups(const std::filesystem::path& path,
                                                const LauncherGroupsGetResponse& groups) {
  const std::string text = json::to_text(groups, json::Writer::Style::kIndented);
  auto written =
      detail::write_settings_file(path, text, detail::FileMode::kOrdinary, /*create_parents=*/true);
  if (!written)
    return std::unexpected(Error::write_over(std::string(msg::kFailedToSaveData), written.error()));
  return {};
}

}  // namespace vandrelle::settings_records
