/*
 * Turns a page of result rows into one JSON text. Both page functions go through one template that
 * writes the counts, the rows and the optional tail members, and they differ in the row writer
 * they pass in. Row and field writers append to a writer the caller already holds, so they also
 * work inside other records.
 */
#include "core/records/paged_reply.hpp"

#include "core/records/number_text.hpp"

namespace vandrelle::records {

namespace {

// write_row is called once per row inside the open data array and must leave one complete value
// each time.
template <class Row, class RowWriter>
std::string write_page(const ResultPage<Row>& page, RowWriter write_row) {
  json::Writer w;
  w.begin_object();
  w.member("total", page.total);
  w.member("start", page.start);
  w.member("end", page.end);
  w.member("data_len", page.data_len);
  w.key("data");
  w.begin_array();
  for (const auto& row : page.data) write_row(w, row);
  w.end_array();
  // The two tail members are tested differently: icons are written when the optional is set,
  // warnings when the list is not empty.
  if (page.icons) write_inline_icons_field(w, *page.icons);
  if (!page.warnings.empty()) {
    w.key("warnings");
    w.begin_array();
    for (const std::string& warning : page.warnings) w.string(warning);
    w.end_array();
  }
  w.end_object();
  return std::move(w).take();
}

void write_shared_tail(json::Writer& w, const std::optional<bool>& is_local,
                       const std::optional<bool>& pinned, const std::optional<GroupMeta>& group) {
  if (is_local) w.member("is_local", *is_local);
  if (pinned) w.member("pinned", *pinned);
  if (group) write_group_field(w, group);
}

}  // namespace

void write_json(json::Writer& w, const InlineIcon& v) {
  w.begin_object();
  w.member("data", v.data_base64);
  w.member("width", v.width);
  w.member("height", v.height);
  w.member("format", v.format);
  w.end_object();
}

void write_inline_icons_field(json::Writer& w, const std::vector<std::optional<InlineIcon>>& icons) {
  w.member("icons", icons);
}

void write_highlight_field(json::Writer& w, const std::optional<ResultHighlight>& hl) {
  // The key goes out before the test, so no highlight still yields "hl":null.
  // write_search_result_row tests row.hl itself to leave the member out.
  w.key("hl");
  if (!hl) {
    w.null();
    return;
  }
  w.begin_object();
  // Two empty lists give "hl":{}.
  if (!hl->name.empty()) w.member("name", hl->name);
  if (!hl->full_path.empty()) w.member("full_path", hl->full_path);
  w.end_object();
}

void write_search_result_row(json::Writer& w, const SearchResultItem& row) {
  w.begin_object();
  w.member("server_name", row.server_name);
  w.member("folder", row.folder);
  w.member("name", row.name);
  w.member("full_path", row.full_path);
  w.member("size", row.size);
  w.member("modified", row.modified);
  write_shared_tail(w, row.is_local, row.pinned, row.group);
  if (row.hl) write_highlight_field(w, row.hl);
  w.end_object();
}

void write_content_search_row(json::Writer& w, const ContentSearchItemJson& row) {
  w.begin_object();
  w.member("server_name", row.server_name);
  w.member("name", row.name);
  w.member("full_path", row.full_path);
  w.member("size", row.size);
  w.member("modified", row.modified);
  // An unset modified_raw is left out, unlike snippet and score below.
  if (row.modified_raw) w.member("modified_raw", *row.modified_raw);
  w.member("snippet", row.snippet);
  w.key("score");
  if (row.score) {
    detail::write_f32(w, *row.score);
  } else {
    w.null();
  }
  write_shared_tail(w, row.is_local, row.pinned, row.group);
  w.end_object();
}

std::string write_search_page_response(const ResultPage<SearchResultItem>& page) {
  return write_page(page, write_search_result_row);
}

std::string write_content_search_page(const ResultPage<ContentSearchItemJson>& page) {
  return write_page(page, write_content_search_row);
}

}  // namespace vandrelle::records
