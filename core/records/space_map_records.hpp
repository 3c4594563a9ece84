// The records of the space map: the request (`SpaceMapRequest`) with its query that may be a name
// search or a content search (`SpaceMapQuery`), the folder to open (`SpaceMapParent`), the reply's
// tree nodes (`SpaceMapNode`, `SpaceMapRemaining`), the cache-reset request (`Reset`) and the
// reader of a "modified" time bound that may come as a number or a decimal string.
//
// Reading follows the request rules of search_request.hpp. The query is kept whole once and both
// forms are tried on that copy; the name-search form wins whenever it reads. All functions are
// pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records/paged_reply.hpp"
#include "core/records/search_request.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::records {

// The result list a query belongs to: "search", "quick_launcher", "content_search".
enum class SearchSource : std::uint8_t { kSearch = 0, kQuickLauncher = 1, kContentSearch = 2 };
std::string_view search_source_name(SearchSource source);

// The content-search request, as far as the space map reads it: sixteen members, positional
// form exactly sixteen values.
struct ContentSearchReqJson {
  std::optional<bool> linear;
  std::string mode;
  std::optional<std::uint8_t> fuzzy_distance;
  std::optional<std::uint64_t> score_top_k;
  std::string search_content;
  std::string sort_by;
  bool sort_asc = false;
  bool snippet = false;
  std::optional<std::uint64_t> snippet_radius;
  std::optional<SearchReqJson> file_search_condition;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<bool> pin_priority;
  std::optional<bool> use_groups;
  std::optional<InlineIconRequest> inline_icon;
  std::optional<DriveScopeJson> drive_scope;

  bool operator==(const ContentSearchReqJson&) const = default;
};

using SpaceMapQuery = std::variant<SearchReqJson, ContentSearchReqJson>;

// The address of a folder (or, without `file_id`, a whole drive) of the name index.
struct SpaceMapParent {
  std::uint8_t drive_index = 0;
  std::optional<std::uint32_t> file_id;
  std::string server_name;
  std::string full_path;

  bool operator==(const SpaceMapParent&) const = default;
};

struct SpaceMapRequest {
  SearchSource source = SearchSource::kSearch;
  SpaceMapQuery query;
  std::optional<SpaceMapParent> parent;  // none maps the top level
  std::uint64_t offset = 0;
  std::uint8_t depth = 1;

  bool operator==(const SpaceMapRequest&) const = default;
};

struct Reset {
  SearchSource scope = SearchSource::kSearch;

  bool operator==(const Reset&) const = default;
};

// The children left out of a node: how many, their bytes, the index of the first.
struct SpaceMapRemaining {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t offset = 0;
};

struct SpaceMapNode {
  std::string key;
  std::uint64_t bytes = 0;
  std::optional<SpaceMapParent> parent;  // null when the node opens as a file
  SearchResultItem row;
  std::optional<std::vector<SpaceMapNode>> children;
  std::optional<SpaceMapRemaining> remaining;
  std::optional<std::uint64_t> zero_byte_count;
};

// --- Readers (text or buffered reader; errors as the JSON reader words them).
json::Result<SearchSource> read_search_source(json::Reader& r);
json::Result<SpaceMapQuery> read_space_map_query(json::Reader& r);
// null gives no parent.
json::Result<std::optional<SpaceMapParent>> read_space_map_parent(json::Reader& r);
// A number or a decimal string ("+42" allowed); the failures are the msg::kModified* texts.
json::Result<std::uint64_t> read_modified_value(json::Reader& r);

json::Status read_json(json::Reader& r, SearchSource& out);
json::Status read_json(json::Reader& r, ContentSearchReqJson& out);
json::Status read_json(json::Reader& r, SpaceMapParent& out);
json::Status read_json(json::Reader& r, SpaceMapRequest& out);
json::Status read_json(json::Reader& r, Reset& out);

// --- Writers.
// The array of nodes, each with its children, recursively; [] when empty.
void serialize_space_map_node(json::Writer& w, const std::vector<SpaceMapNode>& nodes);
// "parent": the object, or null. "remaining": the object, or null.
void write_parent_field(json::Writer& w, const std::optional<SpaceMapParent>& parent);
void write_remaining_field(json::Writer& w, const std::optional<SpaceMapRemaining>& remaining);
// One parent object: "drive_index", "file_id" (null without a slot), "server_name", "full_path".
void write_space_map_parent(json::Writer& w, const SpaceMapParent& parent);

void write_json(json::Writer& w, SearchSource v);
void write_json(json::Writer& w, const ContentSearchReqJson& v);
void write_json(json::Writer& w, const SpaceMapParent& v);
void write_json(json::Writer& w, const SpaceMapRequest& v);
void write_json(json::Writer& w, const Reset& v);

}  // namespace vandrelle::records
