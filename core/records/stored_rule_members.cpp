/*
 * Writes saved rules, visual search hits, search annotations and single members into an object the
 * caller has already opened. The field functions add a key and its value and leave that object
 * open, while the write_json overloads each produce a complete object and are reached through the
 * writer when a field holds such a record. Only the path writer checks its input and can fail.
 */
#include "core/records/stored_rule_members.hpp"

#include "base/utf8.hpp"
#include "core/records/messages.hpp"
#include "core/records/number_text.hpp"

namespace vandrelle::records {

void write_json(json::Writer& w, const StoredRule& v) {
  w.begin_object();
  w.member("expression_syntax", v.expression_syntax);
  // Adds the request's members to the same object, so a rule is flat. The text and path inside
  // `v.request` never reach the output; to change what is saved, set the rule's own.
  write_search_req_members(w, v.request, v.search_content, v.path);
  w.end_object();
}

void write_json(json::Writer& w, const MediaPreview& v) {
  w.begin_object();
  w.member("mime", v.mime);
  w.member("data_base64", detail::base64_encode(v.data));
  w.end_object();
}

void write_json(json::Writer& w, const VisualSearchFileJson& v) {
  w.begin_object();
  w.member("server_name", v.server_name);
  w.member("full_path", v.full_path);
  w.member("name", v.name);
  w.member("size", v.size);
  w.member("media_kind", v.media_kind);
  w.member("query_start_ms", v.query_start_ms);
  w.member("query_end_ms", v.query_end_ms);
  w.member("target_start_ms", v.target_start_ms);
  w.member("target_end_ms", v.target_end_ms);
  // The key goes out separately because write_f32 writes the value alone.
  w.key("score");
  detail::write_f32(w, v.score);
  w.member("match_count", v.match_count);
  // The check belongs here, since write_preview_field would write null for an absent preview.
  if (v.preview) write_preview_field(w, v.preview);
  if (v.query_frame_count != 0) w.member("query_frame_count", v.query_frame_count);
  w.end_object();
}

void write_rules_field(json::Writer& w, const std::vector<StoredRule>& rules) { w.member("rules", rules); }

void write_rules_field_pretty(json::Writer& w, const std::vector<StoredRule>& rules) {
  // The layout is the writer's: an indented writer gives the files' form with the same keys.
  write_rules_field(w, rules);
}

void write_file_search_condition_field(json::Writer& w, const SearchReqJson& request) {
  // Unlike a saved rule, the request goes out with its own search text and path.
  w.member("file_search_condition", request);
}

void write_wildcard_param_field(json::Writer& w, const std::optional<WildcardParam>& v) {
  w.member("wildcard_param", v);
}

void write_inline_icon_field(json::Writer& w, const std::optional<InlineIconRequest>& v) {
  w.member("inline_icon", v);
}

void write_drive_scope_field(json::Writer& w, const std::optional<DriveScopeJson>& v) {
  w.member("drive_scope", v);
}

void write_highlight_field(json::Writer& w, const std::optional<HighlightMode>& v) {
  w.member("highlight", v);
}

void write_search_annotations_field(json::Writer& w, const SearchAnnotations& v) {
  w.key("search_annotations");
  w.begin_object();
  w.member("version", v.version);
  w.member("enabled", v.enabled);
  // Brings its own key, so it must run while the annotations object is open.
  write_groups_field(w, v.groups);
  w.member("entries", v.entries);
  w.end_object();
}

void write_media_match(json::Writer& w, const std::vector<VisualSearchFileJson>& hits) {
  w.member("data", hits);
}

void write_preview_field(json::Writer& w, const std::optional<MediaPreview>& preview) {
  w.member("preview", preview);
}

void write_drive_index_field(json::Writer& w, std::uint8_t drive_index) {
  w.member("drive_index", drive_index);
}

json::Status write_path_string(json::Writer& w, std::string_view key,
                               const std::optional<std::string>& path) {
  // Checked before the key goes out, so a refused path leaves no dangling key in the buffer.
  if (path && !base::is_valid_utf8(*path)) {
    return std::unexpected(json::Error::custom(std::string(msg::kPathInvalidUtf8)));
  }
  // An absent path skips the check above and is written as null.
  w.member(key, path);
  return {};
}

}  // namespace vandrelle::records
