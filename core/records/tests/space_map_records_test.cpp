#include "core/records/space_map_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/tests/golden.hpp"

namespace vandrelle::records {
namespace {

using testing::Case;
using testing::read_back;

const std::string kNameQuery =
    R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"size",)"
    R"("sort_asc":false,"start":0,"end":9,"kind":0})";
const std::string kNameQueryOut =
    R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"content_plugin":null,"search_by":"name",)"
    R"("sort_by":"size","sort_asc":false,"modified_left":null,"modified_right":null,"size_left":null,)"
    R"("size_right":null,"start":0,"end":9,"kind":0,"ext":null,"path_mode":null,"path":null,)"
    R"("wildcard_param":null,"handler_profile":null,"pin_priority":null,"use_groups":null,)"
    R"("inline_icon":null,"drive_scope":null})";
const std::string kContentQuery =
    R"({"mode":"fuzzy","search_content":"invoice","sort_by":"score","sort_asc":false,"snippet":true,)"
    R"("start":0,"end":19,"inline_icon":{},"file_search_condition":null})";
const std::string kContentQueryOut =
    R"({"linear":null,"mode":"fuzzy","fuzzy_distance":null,"score_top_k":null,"search_content":"invoice",)"
    R"("sort_by":"score","sort_asc":false,"snippet":true,"snippet_radius":null,"file_search_condition":null,)"
    R"("start":0,"end":19,"pin_priority":null,"use_groups":null,"inline_icon":{"size":32},"drive_scope":null})";

std::string request(const std::string& source, const std::string& query, const std::string& rest = "") {
  return R"({"source":)" + source + R"(,"query":)" + query + rest + "}";
}
std::string request_out(const std::string& source, const std::string& query,
                        const std::string& parent = "null",
                        const std::string& tail = R"("offset":0,"depth":1)") {
  return R"({"source":)" + source + R"(,"query":)" + query + R"(,"parent":)" + parent + "," + tail + "}";
}

TEST(SpaceMapRecordsTest, ReadsRequests) {
  const std::string parent_out = R"({"drive_index":3,"file_id":null,"server_name":"nas","full_path":"/d"})";
  const std::vector<Case> cases = {
      {"name form", request(R"("search")", kNameQuery), request_out(R"("search")", kNameQueryOut)},
      {"name form wins over source",
       request(R"("content_search")", kNameQuery.substr(0, kNameQuery.size() - 1) + R"(,"snippet":true})"),
       request_out(R"("content_search")", kNameQueryOut)},
      {"content form", request(R"({"content_search":null})", kContentQuery),
       request_out(R"("content_search")", kContentQueryOut)},
      {"content positional",
       request(R"("content_search")",
               R"([null,"m",3,null,"q","s",true,false,null,null,0,1,null,null,null,null])"),
       request_out(R"("content_search")",
                   R"({"linear":null,"mode":"m","fuzzy_distance":3,"score_top_k":null,"search_content":"q",)"
                   R"("sort_by":"s","sort_asc":true,"snippet":false,"snippet_radius":null,)"
                   R"("file_search_condition":null,"start":0,"end":1,"pin_priority":null,"use_groups":null,)"
                   R"("inline_icon":null,"drive_scope":null})")},
      {"query null", request(R"("search")", "null"),
       "!data did not match any variant of untagged enum SpaceMapQuery"},
      {"query string", request(R"("search")", R"("x")"),
       "!data did not match any variant of untagged enum SpaceMapQuery"},
      {"parent array", request(R"("search")", kNameQuery, R"(,"parent":[3,null,"nas","/d"],"depth":4)"),
       request_out(R"("search")", kNameQueryOut, parent_out, R"("offset":0,"depth":4)")},
      {"parent null", request(R"("quick_launcher")", kNameQuery, R"(,"parent":null,"offset":7)"),
       request_out(R"("quick_launcher")", kNameQueryOut, "null", R"("offset":7,"depth":1)")},
      {"parent partial", request(R"("search")", kNameQuery, R"(,"parent":{"drive_index":1})"),
       "!missing field `server_name`"},
      {"parent short array", request(R"("search")", kNameQuery, R"(,"parent":[1,null,"s"])"),
       "!invalid length 3, expected struct SpaceMapParent with 4 elements"},
      {"drive 256", request(R"("search")", kNameQuery, R"(,"parent":[256,null,"s","p"])"),
       "!invalid value: integer `256`, expected u8"},
      {"file id too large", request(R"("search")", kNameQuery, R"(,"parent":[1,4294967296,"s","p"])"),
       "!invalid value: integer `4294967296`, expected u32"},
      {"parent wrong type", request(R"("search")", kNameQuery, R"(,"parent":"x")"),
       "!invalid type: string \"x\", expected struct SpaceMapParent"},
      {"depth 256", request(R"("search")", kNameQuery, R"(,"depth":256)"),
       "!invalid value: integer `256`, expected u8"},
      {"source case", request(R"("Search")", kNameQuery),
       "!unknown variant `Search`, expected one of `search`, `quick_launcher`, `content_search` at line 1 "
       "column 18"},
      {"source null", request("null", kNameQuery), "!expected value at line 1 column 11"},
      {"nothing", R"({"x":1})", "!missing field `source`"},
      {"no query", R"({"source":"search"})", "!missing field `query`"},
      {"short array", R"(["search"])", "!invalid length 1, expected struct SpaceMapRequest with 5 elements"},
      {"array defaults", R"(["search",)" + kNameQuery + R"(,null])",
       request_out(R"("search")", kNameQueryOut)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_back<SpaceMapRequest>(c.body, c.want), c.want) << c.name << "\n  body: " << c.body;
  }
  EXPECT_EQ(read_back<Reset>(R"({"scope":"content_search"})", ""), R"({"scope":"content_search"})");
  EXPECT_EQ(read_back<Reset>(R"(["quick_launcher"])", ""), R"({"scope":"quick_launcher"})");
  EXPECT_EQ(read_back<Reset>(R"([])", "!"), "!invalid length 0, expected struct Reset with 1 element");
}

TEST(SpaceMapRecordsTest, ReadsModifiedBounds) {
  struct BoundsCase {
    const char* body;
    const char* want;  // the value, or the bare error text
  };
  const BoundsCase cases[] = {
      {R"("+42")", "42"},
      {R"("18446744073709551615")", "18446744073709551615"},
      {R"("18446744073709551616")", "modified must be a valid u64 string"},
      {R"(" 42")", "modified must be a valid u64 string"},
      {R"("42 ")", "modified must be a valid u64 string"},
      {R"("")", "modified must be a valid u64 string"},
      {R"("+")", "modified must be a valid u64 string"},
      {R"("-1")", "modified must be a valid u64 string"},
      {R"("4.2")", "modified must be a valid u64 string"},
      {"42", "42"},
      {"42.0", "42"},
      {"4.2e1", "42"},
      {"-0.0", "0"},
      {"42.5", "modified must be a finite integer"},
      {"-1.0", "modified must be a finite integer"},
      {"-1", "modified must be non-negative"},
      {"1e20", "modified is out of range for u64"},
      // 2^64 itself: as a double it equals u64::MAX converted back, so only an explicit bound
      // keeps it from reading as u64::MAX.
      {"18446744073709551616", "modified is out of range for u64"},
      {"1.8446744073709552e19", "modified is out of range for u64"},
      {"1.8446744073709550e19", "18446744073709549568"},
      {"true", "invalid type: boolean `true`, expected a u64 encoded as an integer or decimal string"},
      {"null", "invalid type: null, expected a u64 encoded as an integer or decimal string"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.body);
    auto v = read_modified_value(r);
    EXPECT_EQ(v ? std::to_string(*v) : v.error().text(), c.want) << c.body;
  }
}

TEST(SpaceMapRecordsTest, WritesNodeTrees) {
  SpaceMapNode leaf;
  leaf.key = "k2";
  leaf.bytes = 5;
  leaf.row.server_name = "local";
  leaf.row.name = "f";
  leaf.row.full_path = "/d/f";
  leaf.row.size = 5;
  SpaceMapNode folder;
  folder.key = "k1";
  folder.bytes = 10;
  folder.parent = SpaceMapParent{3, 77, "local", "/d"};
  folder.row.server_name = "local";
  folder.row.folder = true;
  folder.row.name = "d";
  folder.row.full_path = "/d";
  folder.children = std::vector<SpaceMapNode>{leaf};
  folder.remaining = SpaceMapRemaining{4, 5, 1};
  folder.zero_byte_count = 2;

  const std::string leaf_text =
      R"({"key":"k2","bytes":5,"parent":null,"row":{"server_name":"local","folder":false,"name":"f",)"
      R"("full_path":"/d/f","size":5,"modified":0}})";
  json::Writer w;
  w.begin_object();
  write_parent_field(w, std::nullopt);
  write_remaining_field(w, std::nullopt);
  w.key("children");
  serialize_space_map_node(w, {folder});
  w.end_object();
  EXPECT_EQ(
      w.str(),
      R"({"parent":null,"remaining":null,"children":[{"key":"k1","bytes":10,)"
      R"("parent":{"drive_index":3,"file_id":77,"server_name":"local","full_path":"/d"},)"
      R"("row":{"server_name":"local","folder":true,"name":"d","full_path":"/d","size":0,"modified":0},)"
      R"("children":[)" +
          leaf_text + R"(],"remaining":{"count":4,"bytes":5,"offset":1},"zero_byte_count":2}]})");

  json::Writer empty;
  serialize_space_map_node(empty, {});
  EXPECT_EQ(empty.str(), "[]");
}

}  // namespace
}  // namespace vandrelle::records
