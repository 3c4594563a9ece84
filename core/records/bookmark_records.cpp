/*
 * Turns bookmark records into JSON and back. Enums travel as names, through tables whose positions
 * are the enum values. Most records are read by json::read_record from a list of fields, while the
 * search request is picked out of the members left over from a larger body and removed from them
 * on success. Writers emit members in a fixed order and leave out some members that have no value.
 * Integers of 128 bits pass as their own number text in both directions.
 */
#include "core/records/bookmark_records.hpp"

#include <array>
#include <span>

#include "core/records/messages.hpp"
#include "core/records/number_text.hpp"

namespace vandrelle::records {

namespace {

// Position is meaning in the name tables: readers cast the index found to the enum, and writers
// index by the enum's value. "edge" at index 1 is therefore the BrowserKind whose value is 1, and
// a name may only be inserted or moved together with its enumerator.
constexpr std::array<std::string_view, 9> kBrowserNames = {
    "chrome", "edge", "brave", "vivaldi", "opera", "opera_gx", "chromium", "firefox", "safari"};
constexpr std::array<std::string_view, 4> kFolderRootNames = {"bookmark_bar", "other", "mobile", "menu"};
constexpr std::array<std::string_view, 4> kSearchByNames = {"all", "title", "url", "folder"};
constexpr std::array<std::string_view, 2> kMatchModeNames = {"wildcard", "regex"};
constexpr std::array<std::string_view, 6> kSortByNames = {"relevance", "title",   "url",
                                                          "folder",    "sources", "time"};
constexpr std::array<std::string_view, 2> kOpenModeNames = {"source", "default"};
// Indexed by SourceErrorCode when an error is written; no reader here uses it.
constexpr std::array<std::string_view, 5> kErrorCodeNames = {"permission_denied", "not_found", "read_failed",
                                                             "parse_failed", "timeout"};
// The order is tied to the case numbers in read_search_member: "sort_by" stands at index 3 and is
// read by case 3. A key moved here without its case would be read into another member.
constexpr std::array<std::string_view, 9> kSearchKeys = {"query",     "content_plugin", "root_labels",
                                                         "sort_by",   "sort_asc",       "mode",
                                                         "search_by", "case_sensitive", "wildcard_param"};

// Reads a name and stores its index in `names` as the enum value; "regex" in kMatchModeNames gives
// 1. On an error `out` keeps what it had.
template <class E, std::size_t N>
json::Status read_kind(json::Reader& r, const std::array<std::string_view, N>& names, E& out) {
  auto index = r.read_variant(names);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

// A kind among the search members: the name, or a one-key object whose value is null or {}.
template <class E, std::size_t N>
json::Status read_search_kind(json::Reader& r, const std::array<std::string_view, N>& names, E& out) {
  // The match is exact, case included, and `out` is set only when a name is found. Both accepted
  // forms end here, so an unknown name gives the same error in either.
  auto lookup = [&](const std::string& name) -> json::Status {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return std::unexpected(json::Error::unknown_variant(name, names));
  };
  // Made up front because two cases share it: an object with no key, and one with a second key.
  const json::Error not_single =
      json::Error::invalid_value(json::kDescribeMap, json::msg::kExpectMapWithSingleKey);
  switch (r.peek()) {
    case json::Kind::kString: {
      auto name = r.read_string();
      if (!name) return std::unexpected(std::move(name.error()));
      return lookup(*name);
    }
    case json::Kind::kObject: {
      if (auto s = r.begin_object(json::msg::kExpectStringOrMap); !s) return s;
      auto key = r.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return std::unexpected(not_single);
      if (auto s = r.colon(); !s) return s;
      // The value is kept as raw text until the object is known to have one key. So {"regex": 5,
      // "x": null} is reported for its second key, not for the 5.
      auto value = r.read_raw();
      if (!value) return std::unexpected(std::move(value.error()));
      auto second = r.next_key();
      if (!second) return std::unexpected(std::move(second.error()));
      if (*second) return std::unexpected(not_single);
      if (auto s = r.end_object(); !s) return s;
      // The kept value now gets a reader of its own. An empty object passes, one with a key in it
      // is refused, and anything else must satisfy read_unit.
      json::Reader unit = value->reader();
      if (unit.peek() == json::Kind::kObject) {
        if (auto s = unit.begin_object(json::msg::kExpectUnit); !s) return s;
        auto inner = unit.next_key();
        if (!inner) return std::unexpected(std::move(inner.error()));
        if (*inner)
          return std::unexpected(json::Error::invalid_type(json::kDescribeMap, json::msg::kExpectUnit));
      } else if (auto s = unit.read_unit(); !s) {
        return s;
      }
      // The name is judged last: {"nope": 5} fails on its value before the unknown name is
      // noticed.
      return lookup(**key);
    }
    default:
      return std::unexpected(r.invalid_type(json::msg::kExpectStringOrMap));
  }
}

// Adds to `out` without clearing it; the search request passes the map of a fresh SearchRequest.
json::Status read_root_labels(json::Reader& r, std::map<std::string, std::string>& out) {
  if (auto s = r.begin_object(json::msg::kExpectMap); !s) return s;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (auto s = r.colon(); !s) return s;
    auto label = r.read_string();
    if (!label) return std::unexpected(std::move(label.error()));
    // A repeated key is no error here and the last label wins: {"other": "A", "other": "B"} keeps
    // "B". The search members themselves are stricter and refuse duplicates.
    out[std::move(**key)] = std::move(*label);
  }
  return r.end_object();
}

// Reads one member from its raw text, with `index` a position in kSearchKeys. The default case
// stands for index 8, "wildcard_param"; the caller has to drop unknown keys first, since their
// index of 9 would land there too.
json::Status read_search_member(std::size_t index, const json::RawValue& value, SearchRequest& out) {
  json::Reader r = value.reader();
  switch (index) {
    case 0:
      return r.read(out.query);
    case 1:
      return r.read(out.content_plugin);
    case 2:
      return read_root_labels(r, out.root_labels);
    case 3:
      return read_search_kind(r, kSortByNames, out.sort_by);
    case 4:
      return r.read(out.sort_asc);
    case 5:
      return read_search_kind(r, kMatchModeNames, out.mode);
    case 6:
      return read_search_kind(r, kSearchByNames, out.search_by);
    case 7:
      return r.read(out.case_sensitive);
    default:
      return r.read(out.wildcard_param);
  }
}

// Gives the key's position, or kSearchKeys.size() for a key that is not a search member. Callers
// compare with that size to tell the two apart.
std::size_t search_key_index(std::string_view key) {
  for (std::size_t i = 0; i < kSearchKeys.size(); ++i) {
    if (kSearchKeys[i] == key) return i;
  }
  return kSearchKeys.size();
}

// A signed 128-bit integer: the reader's numbers stop at 64 bits, so the number's own text is
// parsed.
json::Status read_i128(json::Reader& r, __int128& out) {
  if (r.peek() != json::Kind::kNumber) return std::unexpected(r.invalid_type("i128"));
  auto raw = r.read_raw();
  if (!raw) return std::unexpected(std::move(raw.error()));
  const std::string& text = raw->text();
  if (auto v = detail::parse_i128(text)) {
    out = *v;
    return {};
  }
  // The text did not parse as an integer, and the error says why. A point or exponent, as in 1.5,
  // makes it a wrong type; other text is an integer that does not fit, such as one above 2^127 -
  // 1, and is quoted in the message.
  if (text.find_first_of(".eE") != std::string::npos) {
    // `r` has already moved past the number, so a second reader goes over the copied text to
    // describe it for the message.
    json::Reader number(text);
    auto n = number.read_number();
    const std::string found = n ? n->describe() : "floating point";
    return std::unexpected(r.fix(json::Error::invalid_type(found, "i128")));
  }
  return std::unexpected(r.fix(json::Error::invalid_value("integer `" + text + "`", "i128")));
}

// These two fix the name table, which leaves the plain reader-and-target signature that
// json::custom is given in the field lists below.
json::Status read_browser_into(json::Reader& r, BrowserKind& out) { return read_kind(r, kBrowserNames, out); }
json::Status read_open_mode_into(json::Reader& r, BookmarkOpenMode& out) {
  return read_kind(r, kOpenModeNames, out);
}

// The list is handed out only when the whole of it was read; one bad element gives an error and no
// partial list.
template <class T>
json::Result<std::vector<T>> read_list(json::Reader& r) {
  std::vector<T> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// An empty list still writes its key, with an empty array: "items": [].
template <class T>
void write_list_field(json::Writer& w, std::string_view key, const std::vector<T>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& v : list) w.value(v);
  w.end_array();
}

// Writes members only, without opening or closing the object. The caller does both, which lets
// BookmarkSourceInfo add its own members after these.
void write_source_members(json::Writer& w, const BookmarkSource& v) {
  w.member("id", v.id);
  w.member("browser", v.browser);
  w.member("browser_label", v.browser_label);
  w.member("install", v.install);
  w.member("profile_dir", v.profile_dir);
  w.member("profile_path", v.profile_path);
  w.member("profile_name", v.profile_name);
  w.member("is_last_used_profile", v.is_last_used_profile);
  w.member("profile_name_unique", v.profile_name_unique);
}

}  // namespace

// The index is not checked, so `v` must be a declared value with a name in its table: 0 to 8 for
// browsers, 0 to 3 for folder roots.
std::string_view browser_kind_name(BrowserKind v) { return kBrowserNames[static_cast<std::size_t>(v)]; }
std::string_view folder_root_name(FolderRoot v) { return kFolderRootNames[static_cast<std::size_t>(v)]; }

// Any key other than the two exact names comes back as kIgnored, not as an error.
SourceRefField source_ref_field_visitor(std::string_view key) {
  if (key == "server_name") return SourceRefField::kServerName;
  if (key == "source_id") return SourceRefField::kSourceId;
  return SourceRefField::kIgnored;
}

// Takes the search members out of `leftovers` and leaves the rest for the caller: from "query" and
// "x", only "x" remains. A member that is missing is no error and keeps the value SearchRequest
// starts with.
json::Result<SearchRequest> read_bookmark_search_request(json::RawMembers& leftovers) {
  SearchRequest out;
  // One flag for each position in kSearchKeys. A second "query" is refused before its value is
  // looked at, so a later value never replaces an earlier one.
  std::array<bool, kSearchKeys.size()> seen{};
  for (const auto& [key, value] : leftovers) {
    const std::size_t index = search_key_index(key);
    if (index == kSearchKeys.size()) continue;
    if (seen[index]) return std::unexpected(json::Error::duplicate_field(kSearchKeys[index]));
    seen[index] = true;
    if (auto s = read_search_member(index, value, out); !s) return std::unexpected(std::move(s.error()));
  }
  // Taken out only once the whole read succeeded, so a failure leaves the body as it was.
  std::erase_if(leftovers, [](const auto& m) { return search_key_index(m.first) != kSearchKeys.size(); });
  return out;
}

json::Result<BookmarkOpenMode> read_open_mode(json::Reader& r) {
  BookmarkOpenMode mode{};
  if (auto s = read_open_mode_into(r, mode); !s) return std::unexpected(std::move(s.error()));
  return mode;
}

json::Status read_json(json::Reader& r, BrowserKind& out) { return read_browser_into(r, out); }
json::Status read_json(json::Reader& r, FolderRoot& out) { return read_kind(r, kFolderRootNames, out); }

// "mode" has to be given, by name; only "source_id" may be missing.
json::Status read_json(json::Reader& r, OpenRequest& out) {
  return json::read_record(r, msg::kOpenRequest,
                           {json::required("url", out.url), json::optional("source_id", out.source_id),
                            json::custom<read_open_mode_into>("mode", json::Presence::kRequired, out.mode)});
}

// The four members that the writer may leave out (folder_root, frecency, title_pinyin,
// title_initials) are all optional here, so an item written without them can be read again.
json::Status read_json(json::Reader& r, BookmarkItem& out) {
  using json::optional;
  using json::required;
  return json::read_record(
      r, msg::kBookmarkItem,
      {required("title", out.title), required("url", out.url), optional("folder_root", out.folder_root),
       required("folder_path", out.folder_path), optional("date_added_ms", out.date_added_ms),
       optional("last_used_ms", out.last_used_ms), optional("frecency", out.frecency),
       optional("title_pinyin", out.title_pinyin), optional("title_initials", out.title_initials)});
}

// All nine members are required, the same nine that write_source_members emits. A member required
// here but not written there would make written sources unreadable.
json::Status read_json(json::Reader& r, BookmarkSource& out) {
  using json::required;
  return json::read_record(
      r, msg::kBookmarkSource,
      {required("id", out.id),
       json::custom<read_browser_into>("browser", json::Presence::kRequired, out.browser),
       required("browser_label", out.browser_label), required("install", out.install),
       required("profile_dir", out.profile_dir), required("profile_path", out.profile_path),
       required("profile_name", out.profile_name), required("is_last_used_profile", out.is_last_used_profile),
       required("profile_name_unique", out.profile_name_unique)});
}

// "mtime_ns" goes through read_i128 because its field is wider than the 64 bits the reader's own
// numbers hold; the writer has a matching detour.
json::Status read_json(json::Reader& r, FingerprintEntry& out) {
  return json::read_record(r, msg::kFingerprintEntry,
                           {json::required("path", out.path),
                            json::custom<read_i128>("mtime_ns", json::Presence::kRequired, out.mtime_ns),
                            json::required("size", out.size), json::required("exists", out.exists)});
}

json::Result<std::vector<BookmarkItem>> read_bookmark_items(json::Reader& r) {
  return read_list<BookmarkItem>(r);
}

json::Result<std::vector<FingerprintEntry>> read_fingerprint_entries(json::Reader& r) {
  return read_list<FingerprintEntry>(r);
}

json::Result<BookmarkSource> read_bookmark_source(json::Reader& r) {
  BookmarkSource out;
  if (auto s = read_json(r, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

void serialize_browser_kind(json::Writer& w, BrowserKind v) { w.string(browser_kind_name(v)); }
void write_json(json::Writer& w, BrowserKind v) { serialize_browser_kind(w, v); }
void write_json(json::Writer& w, FolderRoot v) { w.string(folder_root_name(v)); }
void write_json(json::Writer& w, SourceErrorCode v) {
  w.string(kErrorCodeNames[static_cast<std::size_t>(v)]);
}

// The mode is written as its name, taken from the table by value: value 0 gives "source".
void write_json(json::Writer& w, const OpenRequest& v) {
  w.begin_object();
  w.member("url", v.url);
  w.member("source_id", v.source_id);
  w.member("mode", kOpenModeNames[static_cast<std::size_t>(v.mode)]);
  w.end_object();
}

void write_json(json::Writer& w, const BookmarkItem& v) {
  w.begin_object();
  w.member("title", v.title);
  w.member("url", v.url);
  // Left out altogether when there is no value, as are the frecency and the two title forms below.
  // The two times are passed on unchecked, so their keys appear in every item.
  if (v.folder_root) w.member("folder_root", *v.folder_root);
  w.member("folder_path", v.folder_path);
  w.member("date_added_ms", v.date_added_ms);
  w.member("last_used_ms", v.last_used_ms);
  if (v.frecency) w.member("frecency", *v.frecency);
  if (v.title_pinyin) w.member("title_pinyin", *v.title_pinyin);
  if (v.title_initials) w.member("title_initials", *v.title_initials);
  w.end_object();
}

void write_json(json::Writer& w, const BookmarkSource& v) {
  w.begin_object();
  write_source_members(w, v);
  w.end_object();
}

// The source's members and the two extra ones share one flat object; there is no nested "source"
// member.
void serialize_bookmark_source(json::Writer& w, const BookmarkSourceInfo& v) {
  w.begin_object();
  write_source_members(w, v.source);
  w.member("server_name", v.server_name);
  w.member("is_local", v.is_local);
  w.end_object();
}

void write_json(json::Writer& w, const BookmarkSourceInfo& v) { serialize_bookmark_source(w, v); }

void write_json(json::Writer& w, const FingerprintEntry& v) {
  w.begin_object();
  w.member("path", v.path);
  w.key("mtime_ns");
  // Written as number text directly, the counterpart of read_i128 on the reading side.
  w.raw(detail::format_i128(v.mtime_ns));
  w.member("size", v.size);
  w.member("exists", v.exists);
  w.end_object();
}

void write_json(json::Writer& w, const BookmarkSourceError& v) {
  w.begin_object();
  w.member("source_id", v.source_id);
  w.member("code", v.code);
  w.member("message", v.message);
  w.member("used_stale_cache", v.used_stale_cache);
  w.member("server_name", v.server_name);
  w.end_object();
}

void write_json(json::Writer& w, const BookmarkServerError& v) {
  w.begin_object();
  w.member("server_name", v.server_name);
  w.member("code", v.code);
  w.member("message", v.message);
  w.end_object();
}

// Follows BookmarkItem in leaving out "folder_root" when there is none and writing both times
// regardless.
void write_json(json::Writer& w, const BookmarkOccurrence& v) {
  w.begin_object();
  w.member("source_id", v.source_id);
  w.member("title", v.title);
  w.member("url", v.url);
  if (v.folder_root) w.member("folder_root", *v.folder_root);
  w.member("folder_path", v.folder_path);
  w.member("date_added_ms", v.date_added_ms);
  w.member("last_used_ms", v.last_used_ms);
  w.end_object();
}

// This and the field writers after it each add a single member, so the caller must have an object
// open and close it afterwards.
void write_bookmark_items_field(json::Writer& w, const std::vector<BookmarkItem>& items) {
  write_list_field(w, "items", items);
}
void write_sources_field(json::Writer& w, const std::vector<BookmarkSourceInfo>& sources) {
  write_list_field(w, "sources", sources);
}
void write_errors_field(json::Writer& w, const std::vector<BookmarkSourceError>& errors) {
  write_list_field(w, "errors", errors);
}
void write_server_errors_field(json::Writer& w, const std::vector<BookmarkServerError>& errors) {
  write_list_field(w, "server_errors", errors);
}
void write_occurrences_field(json::Writer& w, const std::vector<BookmarkOccurrence>& occurrences) {
  write_list_field(w, "occurrences", occurrences);
}

void write_score_field(json::Writer& w, double score) { w.member("score", score); }

// Formatted as text first, like "mtime_ns", but unsigned.
void write_elapsed_ms_field(json::Writer& w, unsigned __int128 elapsed_ms) {
  w.key("elapsed_ms");
  w.raw(detail::format_u128(elapsed_ms));
}

void write_browser_field(json::Writer& w, BrowserKind browser) { w.member("browser", browser); }

// Unlike the item and occurrence writers, this passes the optional on as it is, so the key is not
// skipped here when there is no root.
void write_folder_root_field(json::Writer& w, const std::optional<FolderRoot>& root) {
  w.member("folder_root", root);
}

}  // namespace vandrelle::records
