#include "core/settings_records/search_annotations.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/settings/work_paths.hpp"
#include "core/settings_records/messages.hpp"
#include "core/settings_records/settings_file.hpp"
#include "core/settings_records/text_util.hpp"
#include "core/util/json/record_reader.hpp"
#include "core/util/path/path.hpp"

namespace vandrelle::settings_records {

json::Status read_json(json::Reader& r, SearchAnnotationsFile& out) {
  return json::read_record(r, msg::kRecordSearchAnnotationsFile,
                           {json::defaulted("version", out.version), json::defaulted("enabled", out.enabled),
                            json::defaulted("groups", out.groups), json::defaulted("entries", out.entries)});
}

void write_json(json::Writer& w, const SearchAnnotationsFile& v) {
  w.begin_object();
  w.member("version", v.version);
  w.member("enabled", v.enabled);
  write_groups_field(w, v.groups);
  w.member("entries", v.entries);
  w.end_object();
}

json::Result<SearchAnnotationsFile> parse_search_annotations_file(std::string_view text) {
  return json::parse<SearchAnnotationsFile>(text);
}

json::Result<SearchAnnotationsFile> deserialize_search_annotations_file(json::Reader& r) {
  SearchAnnotationsFile out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

std::string serialize_search_annotations_file(const SearchAnnotationsFile& file) {
  return json::to_text(file, json::Writer::Style::kIndented);
}

void write_search_annotations_field(json::Writer& w, const SearchAnnotationsFile& file) {
  w.member("search_annotations", file);
}

SearchAnnotationsFile default_search_annotations_file() {
  SearchAnnotationsFile file;
  file.enabled = true;
  return file;
}

std::expected<void, Error> write_search_annotations_file(const SearchAnnotationsFile& file,
                                                         const std::filesystem::path& root) {
  return detail::write_settings_file(root / settings::work_paths::kSearchAnnotationsPath,
                                     serialize_search_annotations_file(file), detail::FileMode::kOrdinary,
                                     /*create_parents=*/true);
}

SearchAnnotations tidy_search_annotations(const SearchAnnotationsFile& file) {
  SearchAnnotations out;
  out.enabled = file.enabled;
  for (const auto& g : file.groups) {
    if (detail::is_blank(g.id) || detail::is_blank(g.name)) continue;
    out.groups.insert_or_assign(
        g.id, GroupMeta{g.id, std::string(detail::trim(g.name)), std::string(detail::trim(g.color))});
  }
  for (const auto& e : file.entries) {
    std::string path(detail::trim(path::normalize_path_key(e.path)));
    if (path.empty()) continue;
    AnnotationEntry entry{e.pinned, e.group_id};
    if (entry.group_id && !out.groups.contains(*entry.group_id)) entry.group_id.reset();
    if (!entry.pinned && !entry.group_id) continue;
    out.entries.insert_or_assign(std::move(path), std::move(entry));
  }
  return out;
}

std::expected<SearchAnnotations, Error> load_search_annotations(const std::filesystem::path& root) {
  const detail::ReadOutcome file =
      detail::read_settings_file(root / settings::work_paths::kSearchAnnotationsPath);
  if (file.state == detail::ReadState::kMissing)
    return tidy_search_annotations(default_search_annotations_file());
  if (file.state == detail::ReadState::kUnreadable) return std::unexpected(Error::read(file.cause));
  if (!base::is_valid_utf8(file.text))
    return std::unexpected(Error::parse("stream did not contain valid UTF-8"));
  auto parsed = parse_search_annotations_file(file.text);
  if (!parsed)
    return std::unexpected(
        Error::parse(fmt::format("{}{}", msg::kFailedToParseSearchAnnotations, parsed.error().message())));
  return tidy_search_annotations(*parsed);
}

SearchAnnotations init_search_annotations(const std::filesystem::path& root) {
  auto loaded = load_search_annotations(root);
  if (loaded) return std::move(*loaded);
  base::log(base::LogLevel::error, "settings_records",
            fmt::format("{}{}", msg::kFailedToInitSearchAnnotations, loaded.error().to_string()));
  return SearchAnnotations{};
}

SearchAnnotationsFile search_annotations_to_file(const SearchAnnotations& runtime) {
  SearchAnnotationsFile file;
  file.version = 1;
  file.enabled = runtime.enabled;
  for (const auto& [id, g] : runtime.groups) file.groups.push_back(g);
  std::sort(file.groups.begin(), file.groups.end(), [](const GroupMeta& a, const GroupMeta& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  // The map is ordered by path already, byte for byte.
  for (const auto& [path, e] : runtime.entries) {
    if (!e.pinned && !e.group_id) continue;
    file.entries.push_back({path, e.pinned, e.group_id});
  }
  return file;
}

std::expected<void, Error> save_search_annotations(const SearchAnnotations& runtime,
                                                   const std::filesystem::path& root) {
  const std::string text = serialize_search_annotations_file(search_annotations_to_file(runtime));
  std::error_code ec;
  std::filesystem::create_directories(root / settings::work_paths::kConfigFolder, ec);
  if (ec) return std::unexpected(Error::write(ec.message()));
  std::filesystem::create_directories(root / settings::work_paths::kResourcesFolder, ec);
  if (ec) return std::unexpected(Error::write(ec.message()));
  return detail::write_settings_file(root / settings::work_paths::kSearchAnnotationsPath, text,
                                     detail::FileMode::kOrdinary,
                                     /*create_parents=*/false);
}

namespace {

std::uint64_t now_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace

std::string new_annotation_group_id(const std::map<std::string, GroupMeta>& groups) {
  std::string id = fmt::format("g{}", now_micros());
  for (std::uint64_t n = 1; groups.contains(id); ++n) id = fmt::format("g{}_{}", now_micros(), n);
  return id;
}

}  // namespace vandrelle::settings_records
