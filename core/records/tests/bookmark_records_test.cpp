#include "core/records/bookmark_records.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/tests/golden.hpp"

namespace vandrelle::records {
namespace {

using testing::Case;
using testing::read_back;

// The body's members as the enclosing record keeps them for the search members.
json::RawMembers members_of(std::string_view body) {
  json::RawMembers rest;
  json::Reader r(body);
  EXPECT_TRUE(json::read_record(r, json::RecordOptions{.name = "Body", .rest = &rest}, {})) << body;
  return rest;
}

std::string describe(const SearchRequest& s) {
  std::string out = "query=" + s.query + " plugins=";
  out += s.content_plugin ? json::to_text(*s.content_plugin) : "none";
  out += " labels=" + std::to_string(s.root_labels.size());
  out += " sort=" + std::to_string(static_cast<int>(s.sort_by)) + (s.sort_asc ? "asc" : "desc");
  out += " mode=" + std::to_string(static_cast<int>(s.mode));
  out += " by=" + std::to_string(static_cast<int>(s.search_by));
  out += s.case_sensitive ? " case" : " nocase";
  out += s.wildcard_param ? " wp" : " nowp";
  return out;
}

TEST(BookmarkRecordsTest, ReadsSearchMembers) {
  const std::string defaults = "query= plugins=none labels=0 sort=0desc mode=0 by=0 nocase nowp";
  const std::vector<Case> cases = {
      {"none of the nine", R"({"start":0,"sources":null})", defaults},
      {"nulls that mean none", R"({"content_plugin":null,"wildcard_param":null})", defaults},
      {"all given",
       R"({"query":"q","content_plugin":[""],"root_labels":{"menu":"M"},"sort_by":"time",)"
       R"("sort_asc":true,"mode":"regex","search_by":"url","case_sensitive":true,)"
       R"("wildcard_param":{"match_prefix":true,"match_suffix":true,"match_whole_word":false,)"
       R"("match_diacritics":false,"ignore_punctuation":false,"ignore_whitespace":false}})",
       R"(query=q plugins=[""] labels=1 sort=5asc mode=1 by=2 case wp)"},
      {"kind as object", R"({"mode":{"regex":null}})",
       "query= plugins=none labels=0 sort=0desc mode=1 by=0 nocase nowp"},
      {"kind as object with {}", R"({"mode":{"regex":{}}})",
       "query= plugins=none labels=0 sort=0desc mode=1 by=0 nocase nowp"},
      {"kind empty object", R"({"mode":{}})", "!invalid value: map, expected map with a single key"},
      {"kind object value", R"({"mode":{"regex":1}})", "!invalid type: integer `1`, expected unit"},
      {"kind object non-empty value", R"({"mode":{"regex":{"a":1}}})", "!invalid type: map, expected unit"},
      {"kind case", R"({"mode":"Regex"})", "!unknown variant `Regex`, expected `wildcard` or `regex`"},
      {"kind null", R"({"sort_by":null})", "!invalid type: null, expected string or map"},
      {"query null", R"({"query":null})", "!invalid type: null, expected a string"},
      {"sort_asc null", R"({"sort_asc":null})", "!invalid type: null, expected a boolean"},
      {"case null", R"({"case_sensitive":null})", "!invalid type: null, expected a boolean"},
      {"labels null", R"({"root_labels":null})", "!invalid type: null, expected a map"},
      {"query twice", R"({"query":"a","page":1,"query":"b"})", "!duplicate field `query`"},
  };
  for (const auto& c : cases) {
    auto members = members_of(c.body);
    const std::size_t before = members.size();
    auto s = read_bookmark_search_request(members);
    EXPECT_EQ(s ? describe(*s) : "!" + s.error().message(), c.want) << c.name;
    if (!s) {
      EXPECT_EQ(members.size(), before) << c.name << ": a failed read leaves the body alone";
    }
  }

  auto members =
      members_of(R"({"start":3,"root_labels":{"menu":"A","chrome:menu":"B","menu":"C"},"sources":[]})");
  auto s = read_bookmark_search_request(members);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->root_labels.at("menu"), "C");
  EXPECT_EQ(s->root_labels.at("chrome:menu"), "B");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "start");
  EXPECT_EQ(members[1].first, "sources");
}

TEST(BookmarkRecordsTest, ReadsOpenRequests) {
  const std::vector<Case> cases = {
      {"full", R"({"url":"https://a","source_id":"s1","mode":"default"})",
       R"({"url":"https://a","source_id":"s1","mode":"default"})"},
      {"null source", R"({"mode":{"source":null},"url":"u","source_id":null})",
       R"({"url":"u","source_id":null,"mode":"source"})"},
      {"no mode", R"({"url":"u"})", "!missing field `mode`"},
      {"mode unknown", R"({"url":"u","mode":"tab"})",
       "!unknown variant `tab`, expected `source` or `default`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back<OpenRequest>(c.body, c.want), c.want) << c.name;
  EXPECT_EQ(source_ref_field_visitor("source_id"), SourceRefField::kSourceId);
  EXPECT_EQ(source_ref_field_visitor("Source_id"), SourceRefField::kIgnored);
}

TEST(BookmarkRecordsTest, CacheFileRecordsRoundTrip) {
  const std::vector<Case> items = {
      {"bare", R"([{"title":"t","url":"u","folder_path":"/"}])",
       R"([{"title":"t","url":"u","folder_path":"/","date_added_ms":null,"last_used_ms":null}])"},
      {"full",
       R"([{"title":"t","url":"u","folder_root":"bookmark_bar","folder_path":"/a","date_added_ms":-1,)"
       R"("last_used_ms":9223372036854775807,"frecency":0,"title_pinyin":"py","title_initials":"p"}])",
       R"([{"title":"t","url":"u","folder_root":"bookmark_bar","folder_path":"/a","date_added_ms":-1,)"
       R"("last_used_ms":9223372036854775807,"frecency":0,"title_pinyin":"py","title_initials":"p"}])"},
      {"null root", R"([{"title":"t","url":"u","folder_root":null,"folder_path":"/","frecency":null}])",
       R"([{"title":"t","url":"u","folder_path":"/","date_added_ms":null,"last_used_ms":null}])"},
      {"date too large", R"([{"title":"t","url":"u","folder_path":"/","date_added_ms":9223372036854775808}])",
       "!invalid value: integer `9223372036854775808`, expected i64"},
      {"repeated key", R"([{"title":"t","title":"u"}])", "!duplicate field `title`"},
      {"bad root", R"([{"title":"t","url":"u","folder_root":"toolbar","folder_path":"/"}])",
       "!unknown variant `toolbar`, expected one of `bookmark_bar`, `other`, `mobile`, `menu`"},
  };
  for (const auto& c : items)
    EXPECT_EQ(read_back<std::vector<BookmarkItem>>(c.body, c.want), c.want) << c.name;

  const std::string source =
      R"({"id":"chrome-default","browser":"opera_gx","browser_label":"Opera GX","install":"stable",)"
      R"("profile_dir":"Default","profile_path":"/home/u/.config/x","profile_name":"Person 1",)"
      R"("is_last_used_profile":true,"profile_name_unique":false})";
  EXPECT_EQ(read_back<BookmarkSource>(source, ""), source);
  std::string no_unique = source;
  no_unique.erase(no_unique.find(R"(,"profile_name_unique")"), 28);
  EXPECT_EQ(read_back<BookmarkSource>(no_unique, "!"), "!missing field `profile_name_unique`");
  std::string bad_browser = source;
  bad_browser.replace(bad_browser.find("opera_gx"), 8, "netscape");
  EXPECT_EQ(read_back<BookmarkSource>(bad_browser, "!").substr(0, 29), "!unknown variant `netscape`, ");

  const std::vector<Case> prints = {
      {"before 1970", R"([{"path":"/p","mtime_ns":-1000000000,"size":1,"exists":true}])",
       R"([{"path":"/p","mtime_ns":-1000000000,"size":1,"exists":true}])"},
      {"128-bit extremes",
       R"([{"path":"a","mtime_ns":-170141183460469231731687303715884105728,"size":0,"exists":false},)"
       R"({"path":"b","mtime_ns":170141183460469231731687303715884105727,"size":0,"exists":false}])",
       R"([{"path":"a","mtime_ns":-170141183460469231731687303715884105728,"size":0,"exists":false},)"
       R"({"path":"b","mtime_ns":170141183460469231731687303715884105727,"size":0,"exists":false}])"},
      {"beyond 128 bits",
       R"([{"path":"a","mtime_ns":170141183460469231731687303715884105728,"size":0,"exists":false}])",
       "!invalid value: integer `170141183460469231731687303715884105728`, expected i128"},
      {"fraction", R"([{"path":"a","mtime_ns":1.5,"size":0,"exists":false}])",
       "!invalid type: floating point `1.5`, expected i128"},
      {"string", R"([{"path":"a","mtime_ns":"1","size":0,"exists":false}])",
       "!invalid type: string \"1\", expected i128"},
      {"negative size", R"([{"path":"a","mtime_ns":0,"size":-1,"exists":false}])",
       "!invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : prints) {
    EXPECT_EQ(read_back<std::vector<FingerprintEntry>>(c.body, c.want), c.want) << c.name;
  }
}

TEST(BookmarkRecordsTest, ReplyMembers) {
  BookmarkSourceInfo info;
  info.source.id = "s";
  info.source.browser = BrowserKind::kSafari;
  info.server_name = "local";
  info.is_local = true;
  BookmarkSourceError error{"s", SourceErrorCode::kPermissionDenied, "denied", true, "local"};
  BookmarkOccurrence occurrence{"s", "t", "u", std::nullopt, "/f", 5, std::nullopt};

  json::Writer w;
  w.begin_object();
  write_sources_field(w, {info});
  write_errors_field(w, {error});
  write_server_errors_field(w, {BookmarkServerError{"nas", "timeout", "slow"}});
  write_occurrences_field(w, {occurrence});
  write_bookmark_items_field(w, {});
  write_score_field(w, std::numeric_limits<double>::quiet_NaN());
  write_score_field(w, 0.1 + 0.2);
  write_elapsed_ms_field(w, 0);
  write_elapsed_ms_field(w, ~static_cast<unsigned __int128>(0));
  write_browser_field(w, BrowserKind::kOperaGx);
  write_folder_root_field(w, std::nullopt);
  write_folder_root_field(w, FolderRoot::kMobile);
  w.end_object();
  EXPECT_EQ(
      w.str(),
      R"({"sources":[{"id":"s","browser":"safari","browser_label":"","install":"","profile_dir":"",)"
      R"("profile_path":"","profile_name":"","is_last_used_profile":false,"profile_name_unique":false,)"
      R"("server_name":"local","is_local":true}],)"
      R"("errors":[{"source_id":"s","code":"permission_denied","message":"denied","used_stale_cache":true,)"
      R"("server_name":"local"}],"server_errors":[{"server_name":"nas","code":"timeout","message":"slow"}],)"
      R"("occurrences":[{"source_id":"s","title":"t","url":"u","folder_path":"/f","date_added_ms":5,)"
      R"("last_used_ms":null}],"items":[],"score":null,"score":0.30000000000000004,"elapsed_ms":0,)"
      R"("elapsed_ms":340282366920938463463374607431768211455,"browser":"opera_gx","folder_root":null,)"
      R"("folder_root":"mobile"})");
  json::Writer bare;
  serialize_browser_kind(bare, BrowserKind::kChromium);
  EXPECT_EQ(bare.str(), R"("chromium")");
}

}  // namespace
}  // namespace vandrelle::records
