// The paged reply of every result list (`ResultPage`), its two row records and the members rows
// share, plus the JSON reply frame that every reply writer of the records library uses.
//
// The frame: a record is written straight into one text buffer, compact, members in fixed
// order, and becomes the body of a reply whose "Content-Type" is kJsonContentType unless the
// handler set one. Writing into memory cannot fail for these records; a writer that can fail
// (a path that is not UTF-8) returns the failure, and the server then discards the partial text,
// logs kJsonWriteErrorLog with the error and answers its own 500. Applying the frame to an HTTP
// reply is the server's part; the functions here give the body text.
//
// Writers never validate: producers keep "data_len" and the icon list in step with the rows and
// the highlight pairs ordered. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/annotation_records.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::records {

// Match ranges as flat start/end pairs, ends exclusive; an empty list is left out when written.
struct ResultHighlight {
  std::vector<std::uint32_t> name;
  std::vector<std::uint32_t> full_path;
};

// The icon of one row; `data_base64` is the encoded image as the icon service gave it.
struct InlineIcon {
  std::string data_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string format;
};

// One row of the name search and of the quick launcher. Unset optionals are left out, never
// written as null. "modified" is in 100-ns ticks since 1601-01-01 UTC.
struct SearchResultItem {
  std::string server_name;
  bool folder = false;
  std::string name;
  std::string full_path;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::optional<bool> is_local;
  std::optional<bool> pinned;
  std::optional<GroupMeta> group;
  std::optional<ResultHighlight> hl;
};

// One row of the content search. "snippet" and "score" are always written (null when none; a
// score that is not finite is null too).
struct ContentSearchItemJson {
  std::string server_name;
  std::string name;
  std::string full_path;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
  std::optional<std::string> modified_raw;
  std::optional<std::string> snippet;
  std::optional<float> score;
  std::optional<bool> is_local;
  std::optional<bool> pinned;
  std::optional<GroupMeta> group;
};

// One page of results. When `icons` is set it holds one entry per row (none for a row without
// an icon); without it the page has no "icons" member.
template <class Row>
struct ResultPage {
  std::uint64_t total = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t data_len = 0;
  std::vector<Row> data;
  std::optional<std::vector<std::optional<InlineIcon>>> icons;
  // What the answer leaves out that the user should know of (a content search's cut prefix);
  // written as "warnings" after every other member, only when there is one.
  std::vector<std::string> warnings;
};

// The bodies of the two page replies, through the JSON frame.
std::string write_search_page_response(const ResultPage<SearchResultItem>& page);
std::string write_content_search_page(const ResultPage<ContentSearchItemJson>& page);

// Appends one row object as the next value of `w` (the space map embeds rows this way).
void write_search_result_row(json::Writer& w, const SearchResultItem& row);
void write_content_search_row(json::Writer& w, const ContentSearchItemJson& row);

// Member writers: continue the object `w` has open.
void write_inline_icons_field(json::Writer& w, const std::vector<std::optional<InlineIcon>>& icons);
// "hl": the object, or null when given none.
void write_highlight_field(json::Writer& w, const std::optional<ResultHighlight>& hl);

void write_json(json::Writer& w, const InlineIcon& v);

}  // namespace vandrelle::records
