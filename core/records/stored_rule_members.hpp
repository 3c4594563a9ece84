// Member writers that records of other modules embed: saved rules (compact for replies, indented
// for the rules files, chosen by the writer's style), the name-search request a peer content
// search carries, the search request's sub-members, search annotations and their groups, the
// hits of a visual search with their previews, file paths and drive indexes.
//
// Each writer continues the object the caller has open: the JSON writer puts the comma, then
// the key and the value. Only write_path_string can fail (a path that is not UTF-8); the caller
// then stops writing that reply. The hot-key and instance-policy members of the settings record
// are written by core/settings (write_hot_keys_field, write_instance_policy_field).
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/paged_reply.hpp"
#include "core/records/search_request.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::records {

// A saved content, visual or audio rule as its writers see it: the embedded request, the
// expression syntax, and the rule's own search text and path, which replace the request's.
struct StoredRule {
  SearchReqJson request;
  std::string expression_syntax;
  std::string search_content;
  std::optional<std::string> path;
};

// The members of the search annotations file the settings bundle carries.
struct SearchAnnotations {
  std::uint32_t version = 0;
  bool enabled = false;
  std::vector<GroupMeta> groups;
  std::vector<EntryPersistent> entries;
};

// A visual hit's preview: its media type and bytes (written as Base64).
struct MediaPreview {
  std::string mime;
  std::string data;
};

struct VisualSearchFileJson {
  std::string server_name;
  std::string full_path;
  std::string name;
  std::uint64_t size = 0;
  std::string media_kind;
  std::uint64_t query_start_ms = 0;
  std::uint64_t query_end_ms = 0;
  std::uint64_t target_start_ms = 0;
  std::uint64_t target_end_ms = 0;
  float score = 0;  // null when not finite
  std::uint32_t match_count = 0;
  std::optional<MediaPreview> preview;  // left out when none
  std::uint32_t query_frame_count = 0;  // left out when 0
  // Kept in memory only: the target frame and time of the earliest vote, for a video hit's
  // preview and the merge of video hits.
  std::uint64_t best_frame_id = 0;
  std::uint64_t best_target_ms = 0;
};

// "rules": the rule objects, "expression_syntax" first; the layout follows the writer's style.
void write_rules_field(json::Writer& w, const std::vector<StoredRule>& rules);
// The same members for the rules files; `w` must be an indented writer.
void write_rules_field_pretty(json::Writer& w, const std::vector<StoredRule>& rules);
void write_file_search_condition_field(json::Writer& w, const SearchReqJson& request);
void write_wildcard_param_field(json::Writer& w, const std::optional<WildcardParam>& v);
void write_inline_icon_field(json::Writer& w, const std::optional<InlineIconRequest>& v);
void write_drive_scope_field(json::Writer& w, const std::optional<DriveScopeJson>& v);
// "highlight": the word, or null (callers leave the member out instead).
void write_highlight_field(json::Writer& w, const std::optional<HighlightMode>& v);
void write_search_annotations_field(json::Writer& w, const SearchAnnotations& v);
// "data": the visual hits.
void write_media_match(json::Writer& w, const std::vector<VisualSearchFileJson>& hits);
void write_preview_field(json::Writer& w, const std::optional<MediaPreview>& preview);
// `key`: the path as a string, or null. A path whose bytes are not UTF-8 fails with
// "path contains invalid UTF-8 characters" and writes nothing.
json::Status write_path_string(json::Writer& w, std::string_view key, const std::optional<std::string>& path);
void write_drive_index_field(json::Writer& w, std::uint8_t drive_index);

// The settings bundle's "rules": the whole rules record as one compact object, written by the
// rules record's own writer (found by argument-dependent lookup, so this library needs no link
// to the settings records).
template <class RulesRecord>
void write_rules_only_field(json::Writer& w, const RulesRecord& rules) {
  w.member("rules", rules);
}

void write_json(json::Writer& w, const StoredRule& v);
void write_json(json::Writer& w, const MediaPreview& v);
void write_json(json::Writer& w, const VisualSearchFileJson& v);

}  // namespace vandrelle::records
