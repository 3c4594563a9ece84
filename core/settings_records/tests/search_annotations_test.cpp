#include "core/settings_records/search_annotations.hpp"

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings_records/tests/test_util.hpp"

namespace vandrelle::settings_records {
namespace {

TEST(SearchAnnotationsTest, ReadsFormsAndRefusals) {
  struct Case {
    std::string what;
    std::string text;
    std::string error;  // "" to read
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"version 7", R"({"version":7})", ""},
      {"version -1", R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {"version too big", R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"version 1.0", R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"version null", R"({"version":null})", "invalid type: null, expected u32"},
      {"entry path only", R"({"entries":[{"path":"/a"},["/b"],{"path":"/c","group_id":null}]})", ""},
      {"entry without path", R"({"entries":[{"pinned":true}]})", "missing field `path`"},
      {"group without color", R"({"groups":[{"id":"g","name":"n"}]})", "missing field `color`"},
      {"group of two", R"({"groups":[["g","n"]]})",
       "invalid length 2, expected struct GroupMeta with 3 elements"},
      {"foreign keys", R"({"x":{"y":[1]},"entries":[{"path":"/a","z":null}]})", ""},
      {"entries twice", R"({"entries":[],"entries":[]})", "duplicate field `entries`"},
      {"groups null", R"({"groups":null})", "invalid type: null, expected a sequence"},
      {"enabled null", R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {"trailing text", "{},", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_search_annotations_file(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  const SearchAnnotationsFile empty = *parse_search_annotations_file("[]");
  EXPECT_EQ(empty.version, 1u);
  EXPECT_FALSE(empty.enabled);
  const auto entries =
      parse_search_annotations_file(R"({"entries":[["/b"],{"path":"/c","group_id":null}]})")->entries;
  EXPECT_EQ(entries[0], (EntryPersistent{"/b", false, std::nullopt}));
  EXPECT_EQ(entries[1], (EntryPersistent{"/c", false, std::nullopt}));
}

TEST(SearchAnnotationsTest, WrittenTexts) {
  EXPECT_EQ(serialize_search_annotations_file(default_search_annotations_file()),
            "{\n  \"version\": 1,\n  \"enabled\": true,\n  \"groups\": [],\n  \"entries\": []\n}");
  EXPECT_EQ(json::to_text(default_search_annotations_file()),
            R"({"version":1,"enabled":true,"groups":[],"entries":[]})");
  const SearchAnnotationsFile full{
      3, true, {{"g1", "Work", "#ff0000"}}, {{"/a", true, "g1"}, {"/b", false, std::nullopt}}};
  json::Writer w;
  w.begin_object();
  write_search_annotations_field(w, full);
  write_group_field(w, std::nullopt);
  w.end_object();
  EXPECT_EQ(
      std::move(w).take(),
      R"({"search_annotations":{"version":3,"enabled":true,"groups":[{"id":"g1","name":"Work","color":"#ff0000"}],)"
      R"("entries":[{"path":"/a","pinned":true,"group_id":"g1"},{"path":"/b","pinned":false,"group_id":null}]},)"
      R"("group":null})");
  for (const std::string& text : {json::to_text(full), serialize_search_annotations_file(full)}) {
    auto back = parse_search_annotations_file(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, full);
  }
}

TEST(SearchAnnotationsTest, TidyAndSaveOrder) {
  const SearchAnnotationsFile file{
      9,
      false,
      {{"g1", " Work ", " #f00 "},
       {" ", "blank id", "c"},
       {"g2", "  ", "c"},
       {"g3", "Alpha", "c"},
       {"g1", "Work2", "c"}},
      {{"\\z\\", true, std::nullopt},  // a path key: no trailing separator, "\\" as "/"
       {"/y", false, "g2"},            // names a dropped group and is not pinned
       {"/x", false, "g3"},
       {"   ", true, std::nullopt},
       {"/w", true, "gone"},
       {"\\x", true, std::nullopt}}};
  const SearchAnnotations rt = tidy_search_annotations(file);
  EXPECT_FALSE(rt.enabled);
  ASSERT_EQ(rt.groups.size(), 2u);
  EXPECT_EQ(rt.groups.at("g1"), (GroupMeta{"g1", "Work2", "c"})) << "the later of two equal ids stays";
  std::vector<std::string> paths;
  for (const auto& [p, e] : rt.entries) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"/w", "/x", "/z"}));
  EXPECT_EQ(rt.entries.at("/w").group_id, std::nullopt);
  EXPECT_EQ(rt.entries.at("/x"), (AnnotationEntry{true, std::nullopt}))
      << "the later of two equal paths stays";

  const SearchAnnotationsFile out = search_annotations_to_file(rt);
  EXPECT_EQ(out.version, 1u);
  ASSERT_EQ(out.groups.size(), 2u);
  EXPECT_EQ(out.groups[0].name, "Alpha");
  EXPECT_EQ(out.groups[1].name, "Work2");
}

TEST(SearchAnnotationsTest, LoadSaveAndInit) {
  testing::TempRoot root;
  auto missing = load_search_annotations(root.path());
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->enabled);
  EXPECT_TRUE(missing->entries.empty());

  SearchAnnotations rt;
  rt.groups["g1"] = {"g1", "Work", "#0f0"};
  rt.entries["/b"] = {false, "g1"};
  rt.entries["/a"] = {true, std::nullopt};
  ASSERT_TRUE(save_search_annotations(rt, root.path()).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(root / "resources"));
  auto back = load_search_annotations(root.path());
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, rt);

  root.write("config/search_annotations_local.json", R"({"entries":[{}]})");
  auto broken = load_search_annotations(root.path());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(),
            "Failed to parse search annotations: missing field `path` at line 1 column 14");
  ::testing::internal::CaptureStderr();
  const SearchAnnotations fallback = init_search_annotations(root.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to initialize search annotations: Failed to parse search annotations: missing field "
            "`path` at line 1 "
            "column 14\n");
  EXPECT_EQ(fallback, SearchAnnotations{});
  EXPECT_TRUE(fallback.enabled);

  testing::TempRoot other;
  ASSERT_TRUE(write_search_annotations_file(default_search_annotations_file(), other.path()).has_value());
  EXPECT_EQ(other.read("config/search_annotations_local.json"),
            serialize_search_annotations_file(default_search_annotations_file()));
}

TEST(SearchAnnotationsTest, NewGroupIds) {
  std::map<std::string, GroupMeta> groups;
  const std::string id = new_annotation_group_id(groups);
  EXPECT_TRUE(std::regex_match(id, std::regex("g[0-9]{16,}"))) << id;
  // Fill the ids the clock could give in the next moments so a clash must be resolved.
  groups[id] = {};
  const std::string next = new_annotation_group_id(groups);
  EXPECT_FALSE(groups.contains(next));
  EXPECT_TRUE(std::regex_match(next, std::regex("g[0-9]+(_[0-9]+)?"))) << next;
}

}  // namespace
}  // namespace vandrelle::settings_records
