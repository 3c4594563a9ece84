// The name-search request (`SearchReqJson`) with its nested records, and the four ways it is read.
//
// Every request record of the API follows the same reading rules, which the readers here set
// the example for: a record is a JSON object (keys in any order, compared byte for byte, unknown
// keys skipped, a repeated key refused before its value is read) or a positional array of the
// values in member order; after the object closes the first absent required member in member
// order is reported; integers are JSON integers only; failures carry the reader's message and
// position ("missing field `mode` at line 1 column 2"). Nesting is bounded by the JSON reader.
//
// The readers are pure: they allocate the record, the caller owns it, nothing else changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json/json.hpp"

namespace vandrelle::records {

// The options of wildcard matching; all six are required when the object is given.
struct WildcardParam {
  bool match_prefix = false;
  bool match_suffix = false;
  bool match_whole_word = false;
  bool match_diacritics = false;
  bool ignore_punctuation = false;
  bool ignore_whitespace = false;

  bool operator==(const WildcardParam&) const = default;
};

// The drives a search covers; both members may be left out, null is refused.
struct DriveScopeJson {
  std::vector<std::uint8_t> drive_indices;
  bool local_only = false;

  bool operator==(const DriveScopeJson&) const = default;
};

// The icon each returned row carries; {} asks for size 32.
struct InlineIconRequest {
  std::uint32_t size = 32;

  bool operator==(const InlineIconRequest&) const = default;
};

// How highlight ranges are computed; written "match" and "literal".
enum class HighlightMode : std::uint8_t { kMatch = 0, kLiteral = 1 };

// The 24 members in member order: the positional order, the writing order and the order of the
// missing-member check. Optional members are none when absent or null.
struct SearchReqJson {
  std::string mode;
  std::string search_content;
  bool case_sensitive = false;
  std::optional<std::vector<std::string>> content_plugin;
  std::string search_by;
  std::string sort_by;
  bool sort_asc = false;
  std::optional<std::uint64_t> modified_left;
  std::optional<std::uint64_t> modified_right;
  std::optional<std::uint64_t> size_left;
  std::optional<std::uint64_t> size_right;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t kind = 0;
  std::optional<std::vector<std::string>> ext;
  std::optional<std::string> path_mode;
  std::optional<std::string> path;
  std::optional<WildcardParam> wildcard_param;
  std::optional<std::string> handler_profile;
  std::optional<bool> pin_priority;
  std::optional<bool> use_groups;
  std::optional<InlineIconRequest> inline_icon;
  std::optional<DriveScopeJson> drive_scope;
  std::optional<HighlightMode> highlight;

  bool operator==(const SearchReqJson&) const = default;
};

// The word of a highlight mode.
std::string_view highlight_mode_name(HighlightMode mode);

// Reads one SearchReqJson at the reader's position (white space before it skipped); the caller
// checks what follows. Used for request bodies and for members of larger records ("filter").
// In a buffered reader (a kept value) the positional form with extra elements fails with
// "invalid length 25, expected 24 elements in sequence" and "highlight" uses the buffered
// variant messages; in a text reader extra elements are "trailing characters".
json::Result<SearchReqJson> read_search_req_json(json::Reader& r);
// The same, but a JSON null gives no record ("file_search_condition").
json::Result<std::optional<SearchReqJson>> read_optional_search_req_json(json::Reader& r);
// Takes the members whose keys are the 24 keys out of `members` (the members a saved rule's
// reader kept) and reads the record from them; every other member stays in `members`, in order.
// Object rules only. Errors are unpositioned: the enclosing reader positions them. On failure
// `members` is unchanged.
json::Result<SearchReqJson> read_search_req_buffered(json::RawMembers& members);
// Reads the record from a value kept whole (object or positional form). Errors unpositioned.
json::Result<SearchReqJson> read_search_req_value(const json::RawValue& value);

// The optional members: null gives none, otherwise the nested record.
json::Result<std::optional<WildcardParam>> read_wildcard_param(json::Reader& r);
json::Result<std::optional<DriveScopeJson>> deserialize_drive_scope_json(json::Reader& r);
json::Result<std::optional<InlineIconRequest>> read_inline_icon_request(json::Reader& r);
// A highlight mode: null gives none, else the name or {"name": null}. Text readers fail an
// empty or many-member object with "expected value"; buffered readers with "invalid value: map,
// expected map with a single key".
json::Result<std::optional<HighlightMode>> read_highlight_mode(json::Reader& r);

// Record readers for use as members of other records (Reader::read picks them by type).
json::Status read_json(json::Reader& r, WildcardParam& out);
json::Status read_json(json::Reader& r, DriveScopeJson& out);
json::Status read_json(json::Reader& r, InlineIconRequest& out);
json::Status read_json(json::Reader& r, SearchReqJson& out);

// Writers: objects with every member in member order, none as null; a SearchReqJson leaves
// "highlight" out when it has none.
void write_json(json::Writer& w, const WildcardParam& v);
void write_json(json::Writer& w, const DriveScopeJson& v);
void write_json(json::Writer& w, const InlineIconRequest& v);
void write_json(json::Writer& w, HighlightMode v);
void write_json(json::Writer& w, const SearchReqJson& v);
// The 24 members of a request into an object the caller has opened, with "search_content" and
// "path" taken from the arguments (a saved rule writes its own text and path there).
void write_search_req_members(json::Writer& w, const SearchReqJson& v, std::string_view search_content,
                              const std::optional<std::string>& path);

}  // namespace vandrelle::records
