/*
 * Turns the two batch records into JSON text and back. Reading describes each record as a table of
 * members marked required or defaulted and leaves the walk over the text to json::read_record;
 * writing emits the members by hand in a fixed order. Both directions must agree on member names
 * and kind words, because one instance reads what another has written.
 */
#include "core/com/icon/icon_wire.hpp"

namespace vandrelle::com::icon {

namespace {

// Adapts a reader that returns a value or an error to the out-parameter form json::custom takes.
// On an error `out` keeps its former value.
json::Status read_kinds(json::Reader& r, std::vector<records::IconItemKind>& out) {
  auto kinds = records::read_icon_item_kinds(r);
  if (!kinds) return std::unexpected(kinds.error());
  out = std::move(*kinds);
  return {};
}

std::string_view kind_word(records::IconItemKind kind) {
  switch (kind) {
    case records::IconItemKind::kFile:
      return "file";
    case records::IconItemKind::kDirectory:
      return "directory";
    case records::IconItemKind::kUnknown:
      break;
  }
  // Reached by kUnknown and by a value outside the enumerators, so a word is returned in every
  // case.
  return "unknown";
}

}  // namespace

json::Status read_json(json::Reader& r, IconsRequest& out) {
  return json::read_record(
      r, "IconsRequest",
      {json::required("paths", out.paths), json::defaulted("size", out.size),
       json::custom<read_kinds>("item_kinds", json::Presence::kDefaulted, out.item_kinds),
       json::defaulted("raw_errors", out.raw_errors)});
}

json::Status read_json(json::Reader& r, IconsVecResponse& out) {
  return json::read_record(r, "IconsVecResponse",
                           {json::required("icons", out.icons), json::required("total", out.total),
                            json::required("success", out.success), json::required("failed", out.failed)});
}

void write_json(json::Writer& w, const IconsRequest& v) {
  w.begin_object();
  w.key("paths");
  w.begin_array();
  for (const auto& p : v.paths) w.string(p);
  w.end_array();
  w.key("size");
  w.number(static_cast<std::uint64_t>(v.size));
  w.key("item_kinds");
  w.begin_array();
  for (const auto k : v.item_kinds) w.string(kind_word(k));
  w.end_array();
  w.key("raw_errors");
  w.boolean(v.raw_errors);
  w.end_object();
}

void write_json(json::Writer& w, const IconsVecResponse& v) {
  w.begin_object();
  w.key("icons");
  w.begin_array();
  for (const auto& icon : v.icons) records::serialize_icon_result(w, icon);
  w.end_array();
  w.key("total");
  w.number(v.total);
  w.key("success");
  w.number(v.success);
  w.key("failed");
  w.number(v.failed);
  w.end_object();
}

}  // namespace vandrelle::com::icon
