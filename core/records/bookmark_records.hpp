// The browser-bookmark records: the nine search members of a bookmark search body, the open
// request, the bookmark, profile and fingerprint records of a per-source cache file, and the
// members of the bookmark replies (sources, errors, occurrences, score, elapsed time).
//
// Kinds are read from their exact name (or {"name": null}) and written as the name; their
// ordinal is the enum value. Readers ignore keys they do not know and refuse repeated keys.
// Writers are compact, members in fixed order, optional members left out or written as null as
// each record says. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/search_request.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::records {

enum class BrowserKind : std::uint8_t {
  kChrome,
  kEdge,
  kBrave,
  kVivaldi,
  kOpera,
  kOperaGx,
  kChromium,
  kFirefox,
  kSafari
};
enum class FolderRoot : std::uint8_t { kBookmarkBar, kOther, kMobile, kMenu };
enum class BookmarkSearchBy : std::uint8_t { kAll, kTitle, kUrl, kFolder };
enum class BookmarkMatchMode : std::uint8_t { kWildcard, kRegex };
enum class BookmarkSortBy : std::uint8_t { kRelevance, kTitle, kUrl, kFolder, kSources, kTime };
enum class BookmarkOpenMode : std::uint8_t { kSource, kDefault };
enum class SourceErrorCode : std::uint8_t {
  kPermissionDenied,
  kNotFound,
  kReadFailed,
  kParseFailed,
  kTimeout
};

std::string_view browser_kind_name(BrowserKind v);
std::string_view folder_root_name(FolderRoot v);

// The nine search members; every one optional, the initialisers are the values of absent ones.
struct SearchRequest {
  std::string query;
  std::optional<std::vector<std::string>> content_plugin;
  std::map<std::string, std::string> root_labels;  // a repeated key keeps its last label
  BookmarkSortBy sort_by = BookmarkSortBy::kRelevance;
  bool sort_asc = false;
  BookmarkMatchMode mode = BookmarkMatchMode::kWildcard;
  BookmarkSearchBy search_by = BookmarkSearchBy::kAll;
  bool case_sensitive = false;
  std::optional<WildcardParam> wildcard_param;

  bool operator==(const SearchRequest&) const = default;
};

struct SourceRef {
  std::string server_name;
  std::string source_id;
};
enum class SourceRefField : std::uint8_t { kServerName, kSourceId, kIgnored };
// Matches an object key of a source reference; every other key is ignored.
SourceRefField source_ref_field_visitor(std::string_view key);

struct OpenRequest {
  std::string url;
  std::optional<std::string> source_id;
  BookmarkOpenMode mode = BookmarkOpenMode::kSource;

  bool operator==(const OpenRequest&) const = default;
};

struct BookmarkItem {
  std::string title;
  std::string url;
  std::optional<FolderRoot> folder_root;  // left out when none
  std::string folder_path;
  std::optional<std::int64_t> date_added_ms;  // null when none
  std::optional<std::int64_t> last_used_ms;   // null when none
  std::optional<std::int64_t> frecency;       // left out when none
  std::optional<std::string> title_pinyin;    // left out when none
  std::optional<std::string> title_initials;  // left out when none

  bool operator==(const BookmarkItem&) const = default;
};

struct BookmarkSource {
  std::string id;
  BrowserKind browser = BrowserKind::kChrome;
  std::string browser_label;
  std::string install;
  std::string profile_dir;
  std::string profile_path;
  std::string profile_name;
  bool is_last_used_profile = false;
  bool profile_name_unique = false;

  bool operator==(const BookmarkSource&) const = default;
};

struct BookmarkSourceInfo {
  BookmarkSource source;
  std::string server_name;
  bool is_local = false;
};

struct FingerprintEntry {
  std::string path;
  __int128 mtime_ns = 0;  // nanoseconds, negative before 1970
  std::uint64_t size = 0;
  bool exists = false;

  bool operator==(const FingerprintEntry&) const = default;
};

struct BookmarkSourceError {
  std::string source_id;
  SourceErrorCode code = SourceErrorCode::kReadFailed;
  std::string message;
  bool used_stale_cache = false;
  std::string server_name;

  bool operator==(const BookmarkSourceError&) const = default;
};

struct BookmarkServerError {
  std::string server_name;
  std::string code;  // free text
  std::string message;
};

struct BookmarkOccurrence {
  std::string source_id;
  std::string title;
  std::string url;
  std::optional<FolderRoot> folder_root;  // left out when none
  std::string folder_path;
  std::optional<std::int64_t> date_added_ms;
  std::optional<std::int64_t> last_used_ms;

  bool operator==(const BookmarkOccurrence&) const = default;
};

// --- Readers.
// Takes the nine search members out of the members the enclosing body left over (in body order)
// and fills the defaults. A kind member also accepts {"name": {}}. On failure `leftovers` is
// unchanged; errors are unpositioned.
json::Result<SearchRequest> read_bookmark_search_request(json::RawMembers& leftovers);
json::Result<BookmarkOpenMode> read_open_mode(json::Reader& r);
json::Result<std::vector<BookmarkItem>> read_bookmark_items(json::Reader& r);
json::Result<std::vector<FingerprintEntry>> read_fingerprint_entries(json::Reader& r);
json::Result<BookmarkSource> read_bookmark_source(json::Reader& r);

json::Status read_json(json::Reader& r, BrowserKind& out);
json::Status read_json(json::Reader& r, FolderRoot& out);
json::Status read_json(json::Reader& r, OpenRequest& out);
json::Status read_json(json::Reader& r, BookmarkItem& out);
json::Status read_json(json::Reader& r, BookmarkSource& out);
json::Status read_json(json::Reader& r, FingerprintEntry& out);

// --- Record writers (one complete value).
void serialize_bookmark_source(json::Writer& w, const BookmarkSourceInfo& v);
void serialize_browser_kind(json::Writer& w, BrowserKind v);
void write_json(json::Writer& w, BrowserKind v);
void write_json(json::Writer& w, FolderRoot v);
void write_json(json::Writer& w, SourceErrorCode v);
void write_json(json::Writer& w, const OpenRequest& v);
void write_json(json::Writer& w, const BookmarkItem& v);
void write_json(json::Writer& w, const BookmarkSource& v);
void write_json(json::Writer& w, const BookmarkSourceInfo& v);
void write_json(json::Writer& w, const FingerprintEntry& v);
void write_json(json::Writer& w, const BookmarkSourceError& v);
void write_json(json::Writer& w, const BookmarkServerError& v);
void write_json(json::Writer& w, const BookmarkOccurrence& v);

// --- Member writers into an open object; an empty list is [].
void write_bookmark_items_field(json::Writer& w, const std::vector<BookmarkItem>& items);
void write_sources_field(json::Writer& w, const std::vector<BookmarkSourceInfo>& sources);
void write_errors_field(json::Writer& w, const std::vector<BookmarkSourceError>& errors);
void write_server_errors_field(json::Writer& w, const std::vector<BookmarkServerError>& errors);
void write_occurrences_field(json::Writer& w, const std::vector<BookmarkOccurrence>& occurrences);
// Shortest round-trip decimal; null when not finite.
void write_score_field(json::Writer& w, double score);
void write_elapsed_ms_field(json::Writer& w, unsigned __int128 elapsed_ms);
void write_browser_field(json::Writer& w, BrowserKind browser);
// null for none.
void write_folder_root_field(json::Writer& w, const std::optional<FolderRoot>& root);

}  // namespace vandrelle::records
