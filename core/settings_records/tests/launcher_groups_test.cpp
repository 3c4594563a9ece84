/*
 * Checks how launcher groups are read from JSON, tidied, saved and loaded again, and how the
 * parent record of a space map is read and written. Item cases are wrapped in a one-group list and
 * go through the ordinary parser, so name tidying shows up as part of reading, not as a separate
 * call. Refusals are compared by exact text, which makes their wording part of what is held fixed.
 * The file test keeps one path in a temporary folder, and its later steps rely on what the earlier
 * ones left there.
 */
#include "core/settings_records/launcher_groups.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings_records/tests/test_util.hpp"

namespace vandrelle::settings_records {
namespace {

// Counts copies of `s`, not bytes: a two-byte character repeated 65 times gives 65 characters in
// 130 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The item is pasted in as raw JSON, so a string item must bring its own quotes; it comes back as
// the first item of the first group.
std::string group_with(std::string_view item) {
  return R"([{"name":"g","items":[)" + std::string(item) + "]}]";
}

TEST(LauncherItemTest, ReadsAndNormalises) {
  struct Case {
    std::string what;
    std::string item;
    std::string path;
    std::optional<std::string> name;
  };
  // Six characters over the 64 that a name may keep.
  const std::string seventy(70, 'x');
  // The order of the tidying steps shows in two cases. " " plus 70 x gives 64 x, so the name is
  // trimmed before the cut (cutting first would leave 63). 63 y, a space and z are 65 characters;
  // the cut to 64 leaves a space at the end, and a second trim brings the name to 63. The limit
  // counts characters, not bytes, so no two-byte character is split. A name that only repeats the
  // path's last component is dropped, also when the path ends in a separator.
  const std::vector<Case> cases = {
      {"string", R"("/usr/bin/vim")", "/usr/bin/vim", std::nullopt},
      {"name equals last component", R"({"path":"/opt/app/app.desktop","name":"app.desktop"})",
       "/opt/app/app.desktop", std::nullopt},
      {"name kept", R"({"path":"/opt/app/app.desktop","name":"My App"})", "/opt/app/app.desktop", "My App"},
      {"no name", R"({"path":"/a"})", "/a", std::nullopt},
      {"null name", R"({"path":"/a","name":null})", "/a", std::nullopt},
      {"controls become spaces", R"({"path":"/a","name":" one\ttwo\nthree\u0085 "})", "/a", "one two three"},
      {"long name cut", R"({"path":"/a","name":" )" + seventy + R"("})", "/a", std::string(64, 'x')},
      {"cut then trimmed", R"({"path":"/a","name":")" + std::string(63, 'y') + R"( z"})", "/a",
       std::string(63, 'y')},
      {"blank name", R"({"path":"/a","name":"    "})", "/a", std::nullopt},
      {"backslash separates", R"({"path":"C:\\Tools\\tool","name":"tool"})", "C:\\Tools\\tool", std::nullopt},
      {"root path", R"({"path":"/","name":"/"})", "/", std::nullopt},
      {"trailing separator", R"({"path":"/srv/data/","name":"data"})", "/srv/data/", std::nullopt},
      {"multibyte cut", R"({"path":"/a","name":")" + repeat("\xC3\xA9", 65) + "\"}", "/a",
       repeat("\xC3\xA9", 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = json::parse<std::vector<Group>>(group_with(c.item));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->at(0).items.at(0), (LauncherItem{c.path, c.name}));
  }
  // An item is either a string or an object with a string path; the positional array form that the
  // enclosing records take is refused here. Each of these texts gives the same message, whichever
  // part is wrong.
  for (const std::string bad : {R"({"name":"x"})", R"(["/a"])", "3", "null", "true", R"({"path":null})"}) {
    SCOPED_TRACE(bad);
    auto got = json::parse<std::vector<Group>>(group_with(bad));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "data did not match any variant of untagged enum LauncherItemRepr");
  }
}

TEST(LauncherGroupsTest, RecordFormsAndRefusals) {
  struct Case {
    std::string what;
    std::string text;
    // Empty when the text must parse, else the exact refusal.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"complete", R"({"icons":{},"groups":[]})", ""},
      {"array form", R"([{"/a":["AAA"]},[["g",[]]]])", ""},
      {"without icons", R"({"groups":[]})", "missing field `icons`"},
      {"group without items", R"({"icons":{},"groups":[{"name":"g"}]})", "missing field `items`"},
      {"icon without version", R"({"icons":{"/a":{"icon_base64":"AAA"}},"groups":[]})", ""},
      {"icon version -1", R"({"icons":{"/a":["AAA",-1]},"groups":[]})",
       "invalid value: integer `-1`, expected u32"},
      {"icons as list", R"({"icons":[],"groups":[]})", "invalid type: sequence, expected a map"},
      {"groups twice", R"({"icons":{},"groups":[],"groups":[]})", "duplicate field `groups`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = json::parse<LauncherGroupsGetResponse>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // A repeated key is refused for a record's field, as with "groups" above, but in the icon map
  // the second entry replaces the first.
  const auto icons =
      json::parse<LauncherGroupsGetResponse>(R"({"icons":{"/a":["AAA"],"/a":["BBB",1]},"groups":[]})");
  ASSERT_TRUE(icons.has_value());
  EXPECT_EQ(icons->icons.at("/a"), (IconInfo{"BBB", 1})) << "the later of two equal paths stays";
}

TEST(LauncherGroupsTest, FileRoundTrip) {
  testing::TempRoot root;
  const auto path = root / "config/launcher_groups.json";
  // A missing file is a success that holds no value, hence the two levels of has_value: the outer
  // one for failure, the inner one for absence.
  auto none = load_launcher_groups(path);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const LauncherGroupsGetResponse groups{{{"/usr/bin/vim", {"AAAA", 1}}},
                                         {{"Dev", {{"/usr/bin/vim", std::nullopt}, {"/opt/x", "X tool"}}}}};
  ASSERT_TRUE(save_launcher_groups(path, groups).has_value());
  // An item without a name is written as a bare string, one with a name as an object.
  EXPECT_EQ(root.read("config/launcher_groups.json"),
            "{\n  \"icons\": {\n    \"/usr/bin/vim\": {\n      \"icon_base64\": \"AAAA\",\n      "
            "\"version\": 1\n    }\n"
            "  },\n  \"groups\": [\n    {\n      \"name\": \"Dev\",\n      \"items\": [\n        "
            "\"/usr/bin/vim\",\n"
            "        {\n          \"path\": \"/opt/x\",\n          \"name\": \"X tool\"\n        }\n      "
            "]\n    }\n  ]\n}");
  auto back = load_launcher_groups(path);
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ(**back, groups);

  // Valid JSON without "groups" fails as a parse error, while bytes that are not UTF-8 fail
  // earlier, as a read error.
  root.write("config/launcher_groups.json", "{\"icons\":{}}");
  EXPECT_EQ(load_launcher_groups(path).error().message(), "Failed to parse saved data");
  root.write("config/launcher_groups.json", "\xFF\xFE");
  EXPECT_EQ(load_launcher_groups(path).error().message(), "Failed to read saved data");
  // A folder standing at the file's path makes the save fail; the file has to go first, since a
  // folder cannot be created over it.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  EXPECT_EQ(save_launcher_groups(path, groups).error().message(), "Failed to save data");
}

TEST(SpaceMapParentTest, ReadsAndWrites) {
  EXPECT_EQ(json::parse<SpaceMapParent>(R"({"drive_index":3,"server_name":"s","full_path":"/p"})")->file_id,
            std::nullopt);
  // 256 is one above the largest u8. In the positional form file_id must hold its place, if only
  // as null, so three elements are too few.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"drive_index":256,"server_name":"s","full_path":"/p"})",
       "invalid value: integer `256`, expected u8"},
      {R"({"drive_index":-1,"server_name":"s","full_path":"/p"})",
       "invalid value: integer `-1`, expected u8"},
      {R"([3,null,"s"])", "invalid length 3, expected struct SpaceMapParent with 4 elements"},
  };
  for (const auto& [text, error] : bad)
    EXPECT_EQ(json::parse<SpaceMapParent>(text).error().text(), error) << text;
  EXPECT_TRUE(json::parse<SpaceMapParent>(R"([3,null,"s","/p"])").has_value());

  json::Writer w(json::Writer::Style::kIndented);  // the writer is compact whatever the reply's layout
  w.begin_object();
  w.key("parent");
  write_space_map_parent(w, {3, std::nullopt, "local", "/home/u"});
  w.end_object();
  json::Writer c;
  write_space_map_parent(c, {3, std::nullopt, "local", "/home/u"});
  // An absent file_id is written as null, not left out.
  EXPECT_EQ(std::move(c).take(),
            R"({"drive_index":3,"file_id":null,"server_name":"local","full_path":"/home/u"})");
}

}  // namespace
}  // namespace vandrelle::settings_records
