#include "core/records/search_request.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/tests/golden.hpp"

namespace vandrelle::records {
namespace {

using testing::Case;
using testing::outcome;
using testing::read_back;

// The nine required members; every case below edits this body.
const std::string kRequired =
    R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name","sort_by":"name",)"
    R"("sort_asc":true,"start":0,"end":49,"kind":0)";
const std::string kRequiredOut =
    R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"content_plugin":null,"search_by":"name",)"
    R"("sort_by":"name","sort_asc":true,"modified_left":null,"modified_right":null,"size_left":null,)"
    R"("size_right":null,"start":0,"end":49,"kind":0,"ext":null,"path_mode":null,"path":null,)"
    R"("wildcard_param":null,"handler_profile":null,"pin_priority":null,"use_groups":null,)"
    R"("inline_icon":null,"drive_scope":null)";

std::string with(const std::string& members) { return kRequired + "," + members + "}"; }
std::string out_with(const std::string& tail) { return kRequiredOut + tail + "}"; }
// The required body with one member's value replaced.
std::string replacing(std::string_view key, std::string_view value) {
  std::string body = kRequired + "}";
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = body.find(needle) + needle.size();
  const auto end = body.find_first_of(",}", at);
  return body.replace(at, end - at, value);
}

TEST(SearchRequestTest, ReadsAndRefusesBodies) {
  const std::string all_optional_null =
      with(R"("content_plugin":null,"modified_left":null,"modified_right":null,"size_left":null,)"
           R"("size_right":null,"ext":null,"path_mode":null,"path":null,"wildcard_param":null,)"
           R"("handler_profile":null,"pin_priority":null,"use_groups":null,"inline_icon":null,)"
           R"("drive_scope":null,"highlight":null)");
  const std::vector<Case> cases = {
      {"required only", kRequired + "}", out_with("")},
      {"optional members null", all_optional_null, out_with("")},
      {"empty object", "{}", "!missing field `mode` at line 1 column 2"},
      {"missing in member order",
       R"({"mode":"w","search_content":"","case_sensitive":true,"sort_by":"n",)"
       R"("sort_asc":true,"start":0,"end":0})",
       "!missing field `search_by`"},
      {"duplicate before value", R"({"mode":"wildcard","mode":)",
       "!duplicate field `mode` at line 1 column 25"},
      {"duplicate in full body", with(R"("kind":1)"), "!duplicate field `kind`"},
      {"null required string", replacing("mode", "null"), "!invalid type: null, expected a string"},
      {"null required bool", replacing("sort_asc", "null"), "!invalid type: null, expected a boolean"},
      {"null required number", replacing("end", "null"), "!invalid type: null, expected u64"},
      {"negative kind", replacing("kind", "-1"), "!invalid value: integer `-1`, expected u64"},
      {"fraction", replacing("start", "1.0"), "!invalid type: floating point `1.0`, expected u64"},
      {"digits as string", replacing("end", R"("49")"), "!invalid type: string \"49\", expected u64"},
      {"u64 max", replacing("end", "18446744073709551615"),
       out_with("").replace(out_with("").find("\"end\":49"), 8, "\"end\":18446744073709551615")},
      {"u64 max plus one", replacing("end", "18446744073709551616"),
       "!invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"plugin as string", with(R"("content_plugin":"pinyin")"),
       "!invalid type: string \"pinyin\", expected a sequence"},
      {"plugin element not string", with(R"("content_plugin":[1])"),
       "!invalid type: integer `1`, expected a string"},
      {"other keys skipped", with(R"("load_icons":{"a":[1,{"b":null}]},"Mode":"x")"), out_with("")},
      {"wildcard partial", with(R"("wildcard_param":{"match_prefix":true})"),
       "!missing field `match_suffix`"},
      {"wildcard null member", with(R"("wildcard_param":{"match_prefix":null})"),
       "!invalid type: null, expected a boolean"},
      {"wildcard positional short", with(R"("wildcard_param":[true,true,true,true,true])"),
       "!invalid length 5, expected struct WildcardParam with 6 elements"},
      {"drive scope empty", with(R"("drive_scope":{})"),
       out_with("").replace(out_with("").find("\"drive_scope\":null"), 18,
                            R"("drive_scope":{"drive_indices":[],"local_only":false})")},
      {"drive scope range", with(R"("drive_scope":{"drive_indices":[0,255]})"),
       out_with("").replace(out_with("").find("\"drive_scope\":null"), 18,
                            R"("drive_scope":{"drive_indices":[0,255],"local_only":false})")},
      {"drive index 256", with(R"("drive_scope":{"drive_indices":[256]})"),
       "!invalid value: integer `256`, expected u8"},
      {"drive index negative", with(R"("drive_scope":{"drive_indices":[-1]})"),
       "!invalid value: integer `-1`, expected u8"},
      {"drive scope null member", with(R"("drive_scope":{"local_only":null})"),
       "!invalid type: null, expected a boolean"},
      {"drive scope null list", with(R"("drive_scope":{"drive_indices":null})"),
       "!invalid type: null, expected a sequence"},
      {"inline icon default", with(R"("inline_icon":{})"),
       out_with("").replace(out_with("").find("\"inline_icon\":null"), 18, R"("inline_icon":{"size":32})")},
      {"inline icon 64", with(R"("inline_icon":[64])"),
       out_with("").replace(out_with("").find("\"inline_icon\":null"), 18, R"("inline_icon":{"size":64})")},
      {"inline icon too large", with(R"("inline_icon":{"size":4294967296})"),
       "!invalid value: integer `4294967296`, expected u32"},
      {"inline icon null size", with(R"("inline_icon":{"size":null})"), "!invalid type: null, expected u32"},
      {"highlight word", with(R"("highlight":"match")"), out_with(R"(,"highlight":"match")")},
      {"highlight object", with(R"("highlight":{"literal":null})"), out_with(R"(,"highlight":"literal")")},
      {"highlight case", with(R"("highlight":"Match")"),
       "!unknown variant `Match`, expected `match` or `literal`"},
      {"highlight empty object", with(R"("highlight":{})"), "!expected value"},
      {"highlight two members", with(R"("highlight":{"match":null,"literal":null})"), "!expected value"},
      {"highlight non-null value", with(R"("highlight":{"match":1})"),
       "!invalid type: integer `1`, expected unit"},
      {"highlight number", with(R"("highlight":5)"), "!expected value"},
      {"not a record", "5", "!invalid type: integer `5`, expected struct SearchReqJson at line 1 column 1"},
      {"trailing text", kRequired + "} x", "!trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string want = c.want;
    EXPECT_EQ(read_back<SearchReqJson>(c.body, want), want) << c.name << "\n  body: " << c.body;
  }
}

TEST(SearchRequestTest, PositionalForm) {
  const std::string p23 =
      R"(["regex","a.*",true,[""],"full_path","size",false,1,2,3,4,10,19,2,["txt"],"wildcard","/x",)"
      R"([true,false,true,false,true,false],"prof",true,false,[16],[[1,2],true]])";
  const std::string want23 =
      R"({"mode":"regex","search_content":"a.*","case_sensitive":true,"content_plugin":[""],)"
      R"("search_by":"full_path","sort_by":"size","sort_asc":false,"modified_left":1,"modified_right":2,)"
      R"("size_left":3,"size_right":4,"start":10,"end":19,"kind":2,"ext":["txt"],"path_mode":"wildcard",)"
      R"("path":"/x","wildcard_param":{"match_prefix":true,"match_suffix":false,"match_whole_word":true,)"
      R"("match_diacritics":false,"ignore_punctuation":true,"ignore_whitespace":false},)"
      R"("handler_profile":"prof","pin_priority":true,"use_groups":false,"inline_icon":{"size":16},)"
      R"("drive_scope":{"drive_indices":[1,2],"local_only":true}})";
  EXPECT_EQ(read_back<SearchReqJson>(p23, want23), want23);

  const std::string p24 = p23.substr(0, p23.size() - 1) + R"(,"literal"])";
  std::string want24 = want23.substr(0, want23.size() - 1) + R"(,"highlight":"literal"})";
  EXPECT_EQ(read_back<SearchReqJson>(p24, want24), want24);

  const std::string p22 = R"(["regex","a",true,null,"n","n",false,null,null,null,null,0,0,0,null,null,null,)"
                          R"(null,null,null,null,null])";
  EXPECT_EQ(read_back<SearchReqJson>(p22, "!"),
            "!invalid length 22, expected struct SearchReqJson with 24 elements");

  const std::string p25 = p24.substr(0, p24.size() - 1) + ",null]";
  EXPECT_EQ(read_back<SearchReqJson>(p25, "!"), "!trailing characters");
  // A kept value counts the extra elements instead.
  auto kept = read_search_req_value(json::RawValue(p25));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "invalid length 25, expected 24 elements in sequence");
  auto kept_wildcard = read_search_req_value(
      json::RawValue(kRequired + R"(,"wildcard_param":[true,true,true,true,true,true,true]})"));
  ASSERT_FALSE(kept_wildcard);
  EXPECT_EQ(kept_wildcard.error().message(), "invalid length 7, expected 6 elements in sequence");
}

TEST(SearchRequestTest, BufferedReadersUseKeptValueMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("highlight":{})", "invalid value: map, expected map with a single key"},
      {R"("highlight":{"match":null,"literal":null})", "invalid value: map, expected map with a single key"},
      {R"("highlight":5)", "invalid type: integer `5`, expected string or map"},
      {R"("highlight":"bold")", "unknown variant `bold`, expected `match` or `literal`"},
  };
  for (const auto& [member, want] : cases) {
    auto r = read_search_req_value(json::RawValue(with(member)));
    ASSERT_FALSE(r) << member;
    EXPECT_EQ(r.error().message(), want) << member;
    EXPECT_FALSE(r.error().positioned());
  }
  auto ok = read_search_req_value(json::RawValue(with(R"("highlight":{"match":null})")));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->highlight, HighlightMode::kMatch);
}

TEST(SearchRequestTest, SavedRuleTakesOnlyItsKeys) {
  // The rule reader keeps what is not a search key; everything else is the request's.
  json::RawMembers members = {
      {"expression_syntax", json::RawValue("\"advanced\"")},
      {"mode", json::RawValue("\"wildcard\"")},
      {"search_content", json::RawValue("\"*.pdf\"")},
      {"case_sensitive", json::RawValue("false")},
      {"extra", json::RawValue("[1]")},
      {"search_by", json::RawValue("\"name\"")},
      {"sort_by", json::RawValue("\"name\"")},
      {"sort_asc", json::RawValue("true")},
      {"start", json::RawValue("0")},
      {"end", json::RawValue("9")},
      {"kind", json::RawValue("2")},
      {"highlight", json::RawValue("\"literal\"")},
  };
  auto rule = read_search_req_buffered(members);
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->search_content, "*.pdf");
  EXPECT_EQ(rule->highlight, HighlightMode::kLiteral);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "expression_syntax");
  EXPECT_EQ(members[1].first, "extra");

  json::RawMembers broken = {
      {"mode", json::RawValue("\"a\"")}, {"x", json::RawValue("1")}, {"mode", json::RawValue("\"b\"")}};
  auto dup = read_search_req_buffered(broken);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `mode`");
  EXPECT_EQ(broken.size(), 3u) << "a failed read leaves the members alone";
}

TEST(SearchRequestTest, NestingAndOptionalReaders) {
  // A skipped member is walked without recursion, so even a very deep one costs no stack; the
  // members the record reads are at most three levels deep.
  const std::string deep = kRequired + ",\"skip\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_TRUE(json::parse<SearchReqJson>(deep));
  const std::string unclosed = kRequired + ",\"skip\":" + std::string(5000, '[') + "}";
  EXPECT_FALSE(json::parse<SearchReqJson>(unclosed));

  json::Reader null_reader("null");
  auto none = read_optional_search_req_json(null_reader);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  json::Reader wildcard_null(" null");
  auto wp = read_wildcard_param(wildcard_null);
  ASSERT_TRUE(wp);
  EXPECT_FALSE(*wp);
}

TEST(SearchRequestTest, RoundTripIsByteIdentical) {
  const std::vector<std::string> bodies = {
      out_with(""),
      out_with(R"(,"highlight":"match")"),
      R"({"mode":"regex","search_content":"q\"\\\t\u0001é","case_sensitive":true,"content_plugin":["","pinyin"],)"
      R"("search_by":"full_path","sort_by":"modified","sort_asc":false,"modified_left":0,)"
      R"("modified_right":18446744073709551615,"size_left":1024,"size_right":null,"start":50,"end":99,)"
      R"("kind":1,"ext":[],"path_mode":"regex","path":"^/home","wildcard_param":{"match_prefix":false,)"
      R"("match_suffix":true,"match_whole_word":false,"match_diacritics":true,"ignore_punctuation":false,)"
      R"("ignore_whitespace":true},"handler_profile":null,"pin_priority":false,"use_groups":true,)"
      R"("inline_icon":{"size":0},"drive_scope":{"drive_indices":[255],"local_only":false},"highlight":"literal"})",
  };
  for (const auto& body : bodies) EXPECT_EQ(read_back<SearchReqJson>(body, ""), body);
}

}  // namespace
}  // namespace vandrelle::records
