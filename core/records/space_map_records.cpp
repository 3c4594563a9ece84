/*
 * Reads and writes the JSON of the space map: requests with their query, folder addresses and
 * cache resets, and the tree nodes of a reply. The request readers hand a member list to
 * json::read_record, and small adapters let members without a plain reader take part in such a
 * list. A query is first kept as a raw value, then tried as a name search and, if that fails, as a
 * content search. Writers follow the member order of the readers, and nodes are written
 * recursively. No state is shared; results and errors travel through the return values and the out
 * arguments.
 */
#include "core/records/space_map_records.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "core/records/messages.hpp"

namespace vandrelle::records {

namespace {

// Indexed by the enum's value in both directions, so the order must match SearchSource:
// "content_search" sits at index 2 and kContentSearch is 2. Reordering one without the other would
// silently swap sources.
constexpr std::array<std::string_view, 3> kSourceNames = {"search", "quick_launcher", "content_search"};

// Turns the Result of read_space_map_query into the Status and out argument that json::custom
// expects. `out` is assigned only after a successful read.
json::Status read_query_into(json::Reader& r, SpaceMapQuery& out) {
  auto q = read_space_map_query(r);
  if (!q) return std::unexpected(std::move(q.error()));
  out = std::move(*q);
  return {};
}

json::Status read_source_into(json::Reader& r, SearchSource& out) {
  auto s = read_search_source(r);
  if (!s) return std::unexpected(std::move(s.error()));
  out = *s;
  return {};
}

// Returns a Result rather than an Error, so each refusal in read_modified_value is a single return
// statement.
json::Result<std::uint64_t> modified_error(json::Reader& r, std::string_view text) {
  return std::unexpected(r.fix(json::Error::custom(std::string(text))));
}

// An optional "+", then decimal digits only, at most u64::MAX.
std::optional<std::uint64_t> parse_u64_text(std::string_view s) {
  // Only one sign is dropped, so "++5" fails at the second plus in the digit loop, and a lone "+"
  // is left empty and refused by the next line. Leading zeros are fine: "007" gives 7.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap without notice. With v =
    // 1844674407370955161 a last digit 5 passes and gives 18446744073709551615; with a last digit
    // 6 the bound drops to 1844674407370955160 and the text is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::string_view search_source_name(SearchSource source) {
  // The value must be one of the three enumerators, as the array's operator[] does not check its
  // index.
  return kSourceNames[static_cast<std::size_t>(source)];
}

json::Result<SearchSource> read_search_source(json::Reader& r) {
  auto index = r.read_variant(kSourceNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<SearchSource>(*index);
}

json::Status read_json(json::Reader& r, SearchSource& out) { return read_source_into(r, out); }

json::Status read_json(json::Reader& r, ContentSearchReqJson& out) {
  using json::optional;
  using json::required;
  // The order of this list is part of the format: it is the positional order and the order in
  // which absent members are reported. An empty object therefore names `mode`, since `linear`
  // before it is optional. Keep it in step with write_json below.
  return json::read_record(
      r, msg::kContentSearchReqJson,
      {optional("linear", out.linear), required("mode", out.mode),
       optional("fuzzy_distance", out.fuzzy_distance), optional("score_top_k", out.score_top_k),
       required("search_content", out.search_content), required("sort_by", out.sort_by),
       required("sort_asc", out.sort_asc), required("snippet", out.snippet),
       optional("snippet_radius", out.snippet_radius),
       optional("file_search_condition", out.file_search_condition), required("start", out.start),
       required("end", out.end), optional("pin_priority", out.pin_priority),
       optional("use_groups", out.use_groups), optional("inline_icon", out.inline_icon),
       optional("drive_scope", out.drive_scope)});
}

json::Result<SpaceMapQuery> read_space_map_query(json::Reader& r) {
  // Kept once; both forms read the same copy, so nothing of the text is parsed twice and a
  // failed first attempt leaves nothing behind.
  auto raw = r.read_raw();
  if (!raw) return std::unexpected(std::move(raw.error()));
  // The error of this attempt is dropped, as the value may still be a content search. Unknown keys
  // are skipped, so an object that satisfies both forms becomes a name search; swapping the two
  // attempts would change what such input means.
  if (auto search = read_search_req_value(*raw)) return SpaceMapQuery(std::move(*search));
  ContentSearchReqJson content;
  // A new reader over the kept value is needed because `r` has already moved past the query.
  json::Reader copy = raw->reader();
  if (read_json(copy, content)) return SpaceMapQuery(std::move(content));
  // Neither attempt's own error is reported, so a mistake deep inside one form shows up only as
  // this general message.
  return std::unexpected(r.fix(json::Error::custom(std::string(msg::kNoSpaceMapQueryVariant))));
}

json::Status read_json(json::Reader& r, SpaceMapParent& out) {
  return json::read_record(
      r, msg::kSpaceMapParent,
      {json::required("drive_index", out.drive_index), json::optional("file_id", out.file_id),
       json::required("server_name", out.server_name), json::required("full_path", out.full_path)});
}

json::Result<std::optional<SpaceMapParent>> read_space_map_parent(json::Reader& r) {
  std::optional<SpaceMapParent> out;
  if (auto s = r.read(out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

json::Status read_json(json::Reader& r, SpaceMapRequest& out) {
  // `source` and `query` are read independently: the form of the query is chosen from its own
  // content, not from `source`. Absent members are checked after the object closes, so a malformed
  // query is reported before a missing `source`.
  return json::read_record(r, msg::kSpaceMapRequest,
                           {json::custom<read_source_into>("source", json::Presence::kRequired, out.source),
                            json::custom<read_query_into>("query", json::Presence::kRequired, out.query),
                            json::optional("parent", out.parent), json::defaulted("offset", out.offset),
                            json::defaulted("depth", out.depth)});
}

json::Status read_json(json::Reader& r, Reset& out) {
  return json::read_record(r, msg::kReset,
                           {json::custom<read_source_into>("scope", json::Presence::kRequired, out.scope)});
}

json::Result<std::uint64_t> read_modified_value(json::Reader& r) {
  // The kind is peeked first so that the string and number forms each get their own messages; any
  // other kind, null included, ends in the invalid type error.
  switch (r.peek()) {
    case json::Kind::kString: {
      auto text = r.read_string();
      if (!text) return std::unexpected(std::move(text.error()));
      auto v = parse_u64_text(*text);
      if (!v) return modified_error(r, msg::kModifiedNotU64String);
      return *v;
    }
    case json::Kind::kNumber: {
      auto n = r.read_number();
      if (!n) return std::unexpected(std::move(n.error()));
      if (n->type == json::Number::Type::kUnsigned) return n->u;
      // A number the reader typed as signed is refused as negative without a look at its value.
      if (n->type == json::Number::Type::kSigned) return modified_error(r, msg::kModifiedNegative);
      const double f = n->f;
      // Refuses infinities and NaN, negatives such as -2.0 and fractions such as 1.5, while 1000.0
      // goes on and gives 1000.
      if (!std::isfinite(f) || f < 0 || std::trunc(f) != f)
        return modified_error(r, msg::kModifiedNotFiniteInteger);
      // Saturating at u64::MAX and comparing back is not enough on its own: u64::MAX as a double
      // rounds up to exactly 2^64, so a bound of 2^64 (written 18446744073709551616 or 1.8446744073709552e19)
      // would pass as u64::MAX. Everything from 2^64 up is out of range.
      constexpr double kTwo64 = 18446744073709551616.0;
      if (f >= kTwo64) return modified_error(r, msg::kModifiedOutOfRange);
      // The range checks must come first: converting a double that does not fit the integer type
      // is undefined behaviour in C++.
      const auto v = static_cast<std::uint64_t>(f);
      if (static_cast<double>(v) != f) return modified_error(r, msg::kModifiedOutOfRange);
      return v;
    }
    default:
      return std::unexpected(r.invalid_type(msg::kExpectModified));
  }
}

void write_space_map_parent(json::Writer& w, const SpaceMapParent& parent) {
  w.begin_object();
  w.member("drive_index", parent.drive_index);
  w.member("file_id", parent.file_id);
  w.member("server_name", parent.server_name);
  w.member("full_path", parent.full_path);
  w.end_object();
}

// The overload the writer finds by type; through it an optional parent given to member() ends up
// in write_space_map_parent.
void write_json(json::Writer& w, const SpaceMapParent& v) { write_space_map_parent(w, v); }

void write_parent_field(json::Writer& w, const std::optional<SpaceMapParent>& parent) {
  w.member("parent", parent);
}

// Always writes the key, with null when there is no value. serialize_space_map_node calls it only
// with a value, so its nodes leave the key out instead.
void write_remaining_field(json::Writer& w, const std::optional<SpaceMapRemaining>& remaining) {
  w.key("remaining");
  if (!remaining) {
    w.null();
    return;
  }
  w.begin_object();
  w.member("count", remaining->count);
  w.member("bytes", remaining->bytes);
  w.member("offset", remaining->offset);
  w.end_object();
}

// Calls itself once per level of the tree and stops at nodes without children.
void serialize_space_map_node(json::Writer& w, const std::vector<SpaceMapNode>& nodes) {
  w.begin_array();
  for (const auto& node : nodes) {
    w.begin_object();
    w.member("key", node.key);
    w.member("bytes", node.bytes);
    write_parent_field(w, node.parent);
    w.key("row");
    write_search_result_row(w, node.row);
    // Tests presence, not size: an empty list is written as "children": [], and only an absent one
    // drops the key. The same holds for `zero_byte_count`, where a stored 0 is still written.
    if (node.children) {
      w.key("children");
      serialize_space_map_node(w, *node.children);
    }
    if (node.remaining) write_remaining_field(w, node.remaining);
    if (node.zero_byte_count) w.member("zero_byte_count", *node.zero_byte_count);
    w.end_object();
  }
  w.end_array();
}

void write_json(json::Writer& w, SearchSource v) { w.string(search_source_name(v)); }

void write_json(json::Writer& w, const ContentSearchReqJson& v) {
  w.begin_object();
  w.member("linear", v.linear);
  w.member("mode", v.mode);
  w.member("fuzzy_distance", v.fuzzy_distance);
  w.member("score_top_k", v.score_top_k);
  w.member("search_content", v.search_content);
  w.member("sort_by", v.sort_by);
  w.member("sort_asc", v.sort_asc);
  w.member("snippet", v.snippet);
  w.member("snippet_radius", v.snippet_radius);
  w.member("file_search_condition", v.file_search_condition);
  w.member("start", v.start);
  w.member("end", v.end);
  w.member("pin_priority", v.pin_priority);
  w.member("use_groups", v.use_groups);
  w.member("inline_icon", v.inline_icon);
  w.member("drive_scope", v.drive_scope);
  w.end_object();
}

void write_json(json::Writer& w, const SpaceMapRequest& v) {
  w.begin_object();
  w.member("source", v.source);
  w.key("query");
  // Writes whichever form the variant holds, with no tag to tell them apart. A reader has to find
  // the form again by trying both, as read_space_map_query does.
  std::visit([&](const auto& q) { w.value(q); }, v.query);
  w.member("parent", v.parent);
  w.member("offset", v.offset);
  w.member("depth", v.depth);
  w.end_object();
}

void write_json(json::Writer& w, const Reset& v) {
  w.begin_object();
  w.member("scope", v.scope);
  w.end_object();
}

}  // namespace vandrelle::records
