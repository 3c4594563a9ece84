// The search annotations file, "config/search_annotations_local.json": pins and colour groups
// that the user puts on local search results. `SearchAnnotationsFile` holds the switch, the
// groups (`GroupMeta`) and the annotated paths (`EntryPersistent`).
//
// Readers take the object or the positional form; "group_id" is the only key that may be null.
// The tidy rules and the runtime built from the file sit here as plain data, keyed by the same
// path keys the name index uses. Resolving each entry to its indexed file is the name-search
// module's step after a load: it walks `SearchAnnotations::entries` under the core state's read
// lock, so nothing here depends on the index.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/annotation_records.hpp"
#include "core/settings_records/error.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::settings_records {

// The group and entry records are the API records' own (one definition for the file, the bundle
// and the replies).
using records::EntryPersistent;
using records::GroupMeta;

struct SearchAnnotationsFile {
  std::uint32_t version = 1;
  bool enabled = false;  // a missing key reads as off; the default record is on
  std::vector<GroupMeta> groups;
  std::vector<EntryPersistent> entries;

  bool operator==(const SearchAnnotationsFile&) const = default;
};

json::Status read_json(json::Reader& r, SearchAnnotationsFile& out);
void write_json(json::Writer& w, const SearchAnnotationsFile& v);

json::Result<SearchAnnotationsFile> parse_search_annotations_file(std::string_view text);
json::Result<SearchAnnotationsFile> deserialize_search_annotations_file(json::Reader& r);
// The indented file text.
std::string serialize_search_annotations_file(const SearchAnnotationsFile& file);
// Compact members: "search_annotations" of a settings bundle, "groups" of the state reply and
// "group" (null for none) of result rows.
void write_search_annotations_field(json::Writer& w, const SearchAnnotationsFile& file);
using records::write_group_field;
using records::write_groups_field;

// Version 1, switched on, no groups, no entries.
SearchAnnotationsFile default_search_annotations_file();

// Writes the indented text to "config/search_annotations_local.json" under `root`, creating
// "config"; replaced atomically. Answers the writer's or the file system's message.
std::expected<void, Error> write_search_annotations_file(const SearchAnnotationsFile& file,
                                                         const std::filesystem::path& root = {});

// --- Limits of what the change routes accept. The file is read whole and resolved against the
// index at every start and every change, and the state reply lists every group, so without bounds
// a few requests with huge names, or many of them, make each read take seconds. A file written
// before these limits (or by hand) still loads as it is: the routes refuse growing past them.
inline constexpr std::size_t kMaxGroupNameChars = 256;  // characters (code points), after trimming
inline constexpr std::size_t kMaxGroupColorChars = 64;  // a colour is a short CSS text
inline constexpr std::size_t kMaxGroups = 256;
inline constexpr std::size_t kMaxPinnedEntries = 10000;
inline constexpr std::size_t kMaxGroupedEntries = 10000;

// --- The runtime the annotation routes work on.

struct AnnotationEntry {
  bool pinned = false;
  std::optional<std::string> group_id;  // names a group of the same runtime

  bool operator==(const AnnotationEntry&) const = default;
};

struct SearchAnnotations {
  bool enabled = true;
  std::map<std::string, GroupMeta> groups;         // by id; names and colours trimmed
  std::map<std::string, AnnotationEntry> entries;  // by normalised path; each pinned or grouped

  bool operator==(const SearchAnnotations&) const = default;
};

// The loader's tidy rules: groups with a blank id or name are dropped (names and colours
// trimmed, the later of two equal ids stays); entry paths normalised then trimmed, empty ones
// dropped (paths normalised as path keys are: no trailing separator, NFC, "\" as "/");
// a group id naming no kept group dropped; an entry kept when pinned or grouped (the
// later of two equal paths stays). "version" is ignored.
SearchAnnotations tidy_search_annotations(const SearchAnnotationsFile& file);

// Reads "config/search_annotations_local.json" under `root` into a runtime: a missing file gives
// the default record (on, empty); an unreadable file the file system's message; a text that does
// not read "Failed to parse search annotations: <reader's message>".
std::expected<SearchAnnotations, Error> load_search_annotations(const std::filesystem::path& root = {});

// The start-up form: on failure prints "Failed to initialize search annotations: <error>" on
// standard error and answers an empty runtime that is switched on. Does not fail.
SearchAnnotations init_search_annotations(const std::filesystem::path& root = {});

// The file form of a runtime: version 1, groups sorted by name then id, the entries (all pinned
// or grouped) sorted by path, byte order throughout.
SearchAnnotationsFile search_annotations_to_file(const SearchAnnotations& runtime);

// Writes the runtime's file form; creates "config" and "resources" with their parents and
// replaces the file through a temporary file and a rename. Answers the failing step's message.
std::expected<void, Error> save_search_annotations(const SearchAnnotations& runtime,
                                                   const std::filesystem::path& root = {});

// A new group id: "g" and the current time in microseconds since the Unix epoch (0 before it);
// while that names an existing group, the clock is read again and "_<n>" appended, n from 1.
std::string new_annotation_group_id(const std::map<std::string, GroupMeta>& groups);

}  // namespace vandrelle::settings_records
