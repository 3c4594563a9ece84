/*
 * Converts search requests between JSON and SearchReqJson, together with the small records nested
 * in them. Reading runs off one member table, which names each field, says how it may be missing
 * and points at the place to fill. A request can come straight from a reader, from a kept raw
 * value, or mixed in with the members of a larger object, and these ways end in the same table.
 * Writing lists the members by hand in the table's order, so a new field has to be added to the
 * table, the key list and the writer together.
 */
#include "core/records/search_request.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "core/records/messages.hpp"

namespace vandrelle::records {

namespace {

// Indexed by HighlightMode's value, on reading and on writing, so the order has to follow the
// enum.
constexpr std::array<std::string_view, 2> kHighlightNames = {"match", "literal"};

// A text reader names an object without members "expected value" at its closing brace, where the
// generic variant reader would call it a wrong type; the probe copy looks inside without moving
// the real reader.
json::Status refuse_empty_variant_object(json::Reader& r) {
  json::Reader probe = r;
  // Failing to open the object or to read a key is not reported here, and neither is a key that
  // was found: the real reader has not moved and will meet the same text itself.
  if (!probe.begin_object("")) return {};
  auto key = probe.next_key();
  if (!key || *key) return {};
  // An error without text is made just so that fix fills in the probe's position. The reported
  // column is one further, at the brace: a probe at column 12 gives 13.
  const json::Error at = probe.fix(json::Error::custom(""));
  return std::unexpected(json::Error::syntax(json::msg::kExpectedSomeValue, at.line(), at.column() + 1));
}

// Fits read_highlight_mode to the form that json::custom takes in search_members. A null clears
// out, since the empty optional is assigned like a mode.
json::Status read_highlight_into(json::Reader& r, std::optional<HighlightMode>& out) {
  auto mode = read_highlight_mode(r);
  if (!mode) return std::unexpected(std::move(mode.error()));
  out = *mode;
  return {};
}

// Null is a success that holds an empty optional, so callers have three outcomes to tell apart:
// failure, null and a value.
template <class T>
json::Result<std::optional<T>> read_nullable(json::Reader& r) {
  auto is_null = r.take_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) return std::optional<T>();
  T value{};
  if (auto s = r.read(value); !s) return std::unexpected(std::move(s.error()));
  return std::optional<T>(std::move(value));
}

// The order is that of the positional form, so moving an entry changes which array element fills
// which field. The entries refer to o's fields, so o must outlive the array.
std::array<json::Member, 24> search_members(SearchReqJson& o) {
  using json::optional;
  using json::required;
  return {
      required("mode", o.mode),
      required("search_content", o.search_content),
      required("case_sensitive", o.case_sensitive),
      optional("content_plugin", o.content_plugin),
      required("search_by", o.search_by),
      required("sort_by", o.sort_by),
      required("sort_asc", o.sort_asc),
      optional("modified_left", o.modified_left),
      optional("modified_right", o.modified_right),
      optional("size_left", o.size_left),
      optional("size_right", o.size_right),
      required("start", o.start),
      required("end", o.end),
      required("kind", o.kind),
      optional("ext", o.ext),
      optional("path_mode", o.path_mode),
      optional("path", o.path),
      optional("wildcard_param", o.wildcard_param),
      optional("handler_profile", o.handler_profile),
      optional("pin_priority", o.pin_priority),
      optional("use_groups", o.use_groups),
      optional("inline_icon", o.inline_icon),
      optional("drive_scope", o.drive_scope),
      // The only member a positional form may leave off.
      json::custom<read_highlight_into>("highlight", json::Presence::kDefaulted, o.highlight),
  };
}

// Has to hold the same names as search_members. A name missing here would stay in the enclosing
// object's list and never reach the request.
bool is_search_key(std::string_view key) {
  // With fewer than 24 names the remaining entries would be empty views, and a member named ""
  // would be taken for a search key.
  static constexpr std::array<std::string_view, 24> kKeys = {"mode",
                                                             "search_content",
                                                             "case_sensitive",
                                                             "content_plugin",
                                                             "search_by",
                                                             "sort_by",
                                                             "sort_asc",
                                                             "modified_left",
                                                             "modified_right",
                                                             "size_left",
                                                             "size_right",
                                                             "start",
                                                             "end",
                                                             "kind",
                                                             "ext",
                                                             "path_mode",
                                                             "path",
                                                             "wildcard_param",
                                                             "handler_profile",
                                                             "pin_priority",
                                                             "use_groups",
                                                             "inline_icon",
                                                             "drive_scope",
                                                             "highlight"};
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

// mode must be a declared enumerator, as its value is the table index.
std::string_view highlight_mode_name(HighlightMode mode) {
  return kHighlightNames[static_cast<std::size_t>(mode)];
}

json::Result<std::optional<HighlightMode>> read_highlight_mode(json::Reader& r) {
  auto is_null = r.take_null();
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  if (*is_null) return std::optional<HighlightMode>();
  // The empty object is singled out before read_variant sees it. Buffered readers skip this step
  // and get read_variant's own error for {}.
  if (!r.buffered() && r.peek() == json::Kind::kObject) {
    if (auto s = refuse_empty_variant_object(r); !s) return std::unexpected(std::move(s.error()));
  }
  auto index = r.read_variant(kHighlightNames);
  if (!index) return std::unexpected(r.fix(std::move(index.error())));
  return std::optional<HighlightMode>(static_cast<HighlightMode>(*index));
}

// All six are required, so a request cannot send just the options it wants to switch on.
json::Status read_json(json::Reader& r, WildcardParam& out) {
  return json::read_record(
      r, msg::kWildcardParam,
      {json::required("match_prefix", out.match_prefix), json::required("match_suffix", out.match_suffix),
       json::required("match_whole_word", out.match_whole_word),
       json::required("match_diacritics", out.match_diacritics),
       json::required("ignore_punctuation", out.ignore_punctuation),
       json::required("ignore_whitespace", out.ignore_whitespace)});
}

json::Status read_json(json::Reader& r, DriveScopeJson& out) {
  return json::read_record(
      r, msg::kDriveScopeJson,
      {json::defaulted("drive_indices", out.drive_indices), json::defaulted("local_only", out.local_only)});
}

json::Status read_json(json::Reader& r, InlineIconRequest& out) {
  return json::read_record(r, msg::kInlineIconRequest, {json::defaulted("size", out.size)});
}

json::Status read_json(json::Reader& r, SearchReqJson& out) {
  // The table points into out, so a failed read may leave some of its fields changed.
  // read_search_req_json reads into a local value, which is dropped on failure.
  auto members = search_members(out);
  return json::read_record(r, json::RecordOptions{.name = msg::kSearchReqJson}, members);
}

json::Result<SearchReqJson> read_search_req_json(json::Reader& r) {
  SearchReqJson out;
  if (auto s = read_json(r, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Result<std::optional<SearchReqJson>> read_optional_search_req_json(json::Reader& r) {
  return read_nullable<SearchReqJson>(r);
}

json::Result<SearchReqJson> read_search_req_buffered(json::RawMembers& members) {
  // The taken members are read as one object of their own, so duplicates among them and the
  // missing-member order follow the record rules exactly; the rest never reaches this reader.
  json::RawMembers taken;
  for (const auto& m : members) {
    // Copied, not moved, so members is still whole if the read below fails.
    if (is_search_key(m.first)) taken.push_back(m);
  }
  const json::RawValue object = json::RawValue::make_object(taken);
  json::Reader r = object.reader();
  auto out = read_search_req_json(r);
  if (!out) return out;
  // Reached only after a successful read. The same test takes the request's keys out and the
  // others stay in their order: of "mode", "id" and "start", just "id" is left for the caller.
  std::erase_if(members, [](const auto& m) { return is_search_key(m.first); });
  return out;
}

json::Result<SearchReqJson> read_search_req_value(const json::RawValue& value) {
  json::Reader r = value.reader();
  return read_search_req_json(r);
}

json::Result<std::optional<WildcardParam>> read_wildcard_param(json::Reader& r) {
  return read_nullable<WildcardParam>(r);
}

json::Result<std::optional<DriveScopeJson>> deserialize_drive_scope_json(json::Reader& r) {
  return read_nullable<DriveScopeJson>(r);
}

json::Result<std::optional<InlineIconRequest>> read_inline_icon_request(json::Reader& r) {
  return read_nullable<InlineIconRequest>(r);
}

void write_json(json::Writer& w, const WildcardParam& v) {
  w.begin_object();
  w.member("match_prefix", v.match_prefix);
  w.member("match_suffix", v.match_suffix);
  w.member("match_whole_word", v.match_whole_word);
  w.member("match_diacritics", v.match_diacritics);
  w.member("ignore_punctuation", v.ignore_punctuation);
  w.member("ignore_whitespace", v.ignore_whitespace);
  w.end_object();
}

void write_json(json::Writer& w, const DriveScopeJson& v) {
  w.begin_object();
  w.member("drive_indices", v.drive_indices);
  w.member("local_only", v.local_only);
  w.end_object();
}

void write_json(json::Writer& w, const InlineIconRequest& v) {
  w.begin_object();
  w.member("size", v.size);
  w.end_object();
}

void write_json(json::Writer& w, HighlightMode v) { w.string(highlight_mode_name(v)); }

// The search text and the path come as arguments, which lets a caller write other values than the
// request holds; v.search_content and v.path are not read here. The caller opens and closes the
// object and can add members of its own around these.
void write_search_req_members(json::Writer& w, const SearchReqJson& v, std::string_view search_content,
                              const std::optional<std::string>& path) {
  w.member("mode", v.mode);
  w.member("search_content", search_content);
  w.member("case_sensitive", v.case_sensitive);
  w.member("content_plugin", v.content_plugin);
  w.member("search_by", v.search_by);
  w.member("sort_by", v.sort_by);
  w.member("sort_asc", v.sort_asc);
  w.member("modified_left", v.modified_left);
  w.member("modified_right", v.modified_right);
  w.member("size_left", v.size_left);
  w.member("size_right", v.size_right);
  w.member("start", v.start);
  w.member("end", v.end);
  w.member("kind", v.kind);
  w.member("ext", v.ext);
  w.member("path_mode", v.path_mode);
  w.member("path", path);
  w.member("wildcard_param", v.wildcard_param);
  w.member("handler_profile", v.handler_profile);
  w.member("pin_priority", v.pin_priority);
  w.member("use_groups", v.use_groups);
  w.member("inline_icon", v.inline_icon);
  w.member("drive_scope", v.drive_scope);
  // Left out when unset, while an unset path above is written as null.
  if (v.highlight) w.member("highlight", *v.highlight);
}

void write_json(json::Writer& w, const SearchReqJson& v) {
  w.begin_object();
  write_search_req_members(w, v, v.search_content, v.path);
  w.end_object();
}

}  // namespace vandrelle::records
