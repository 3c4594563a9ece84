/*
 * Checks the JSON text that the stored-rule and search field writers produce, byte for byte where
 * the output is short and by prefix, suffix or substring where it is long. Most tests pass a
 * lambda to in_object, which opens an object, lets the writer add its keys and returns the
 * finished text. sample_rule supplies a rule whose own values differ from those of its embedded
 * request, and kRuleCompact is the text expected for it. The path test drives the writer directly
 * instead, because it also needs the returned status.
 */
#include "core/records/stored_rule_members.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/records/handler_replies.hpp"

namespace vandrelle::records {
namespace {

// Stands in for a record whose writer lives in another module.
struct OtherModuleRecord {
  int value = 0;
};
// Declared after the header, so a template there can reach this overload only through
// argument-dependent lookup; it has to stay in the same namespace as its record. It writes a whole
// value with its own braces, and the caller supplies the key.
void write_json(json::Writer& w, const OtherModuleRecord& v) {
  w.begin_object();
  w.member("value", v.value);
  w.end_object();
}

// A field writer emits a key and its value, which is valid only inside an open object. This adds
// the surrounding braces, so each expected text below starts with { and ends with }.
template <class Fn>
std::string in_object(Fn fn, json::Writer::Style style = json::Writer::Style::kCompact) {
  json::Writer w(style);
  w.begin_object();
  fn(w);
  w.end_object();
  // take is called on an rvalue, so the writer gives up its text here and must not be used
  // afterwards.
  return std::move(w).take();
}

// The rule and its embedded request disagree on purpose: "own text" against "embedded text", and
// no path against "/embedded". A writer that picked the wrong source would therefore show up in
// the output. Members not set here keep their defaults, which kRuleCompact shows as null, false or
// 0.
StoredRule sample_rule() {
  StoredRule rule;
  rule.expression_syntax = "advanced";
  rule.request.mode = "wildcard";
  rule.request.search_content = "embedded text";
  rule.request.search_by = "name";
  rule.request.sort_by = "name";
  rule.request.sort_asc = true;
  rule.request.end = 49;
  rule.request.kind = 2;
  rule.request.ext = std::vector<std::string>{"pdf"};
  rule.request.path = "/embedded";
  rule.search_content = "own text";
  // An absent own path must come out as null; it must not fall back to the path of the request.
  rule.path = std::nullopt;
  return rule;
}

// The request members are flattened into the rule, in this fixed order. Unset members are written
// as null, except highlight, whose key is left out altogether.
const char* const kRuleCompact =
    R"({"expression_syntax":"advanced","mode":"wildcard","search_content":"own text","case_sensitive":false,)"
    R"("content_plugin":null,"search_by":"name","sort_by":"name","sort_asc":true,"modified_left":null,)"
    R"("modified_right":null,"size_left":null,"size_right":null,"start":0,"end":49,"kind":2,"ext":["pdf"],)"
    R"("path_mode":null,"path":null,"wildcard_param":null,"handler_profile":null,"pin_priority":null,)"
    R"("use_groups":null,"inline_icon":null,"drive_scope":null})";

TEST(StoredRuleMembersTest, RulesUseTheirOwnTextAndPath) {
  const StoredRule rule = sample_rule();
  EXPECT_EQ(in_object([&](json::Writer& w) { write_rules_field(w, {rule}); }),
            std::string(R"({"rules":[)") + kRuleCompact + "]}");
  // The copy sets the one optional key that kRuleCompact lacks and gives the rule a path of its
  // own, which must win over "/embedded".
  StoredRule highlighted = rule;
  highlighted.request.highlight = HighlightMode::kMatch;
  highlighted.path = "/own";
  const std::string text = in_object([&](json::Writer& w) { write_rules_field(w, {highlighted}); });
  EXPECT_NE(text.find(R"("path":"/own")"), std::string::npos);
  // The suffix pins highlight as the last key, straight after drive_scope.
  EXPECT_TRUE(text.ends_with(R"("drive_scope":null,"highlight":"match"}]})")) << text;

  EXPECT_EQ(in_object([](json::Writer& w) { write_rules_field(w, {}); }), R"({"rules":[]})");
  // An empty array stays on one line as [] even in the indented style.
  EXPECT_EQ(
      in_object([](json::Writer& w) { write_rules_field_pretty(w, {}); }, json::Writer::Style::kIndented),
      "{\n  \"rules\": []\n}");
}

TEST(StoredRuleMembersTest, IndentedRulesKeepKeysAndOrder) {
  StoredRule rule = sample_rule();
  // A scope that is present but lists no drives is written as an object with an empty array,
  // unlike an absent scope, which is null.
  rule.request.drive_scope = DriveScopeJson{{}, false};
  const std::string text = in_object([&](json::Writer& w) { write_rules_field_pretty(w, {rule}); },
                                     json::Writer::Style::kIndented);
  const std::string head =
      "{\n  \"rules\": [\n    {\n      \"expression_syntax\": \"advanced\",\n      \"mode\": \"wildcard\",\n"
      "      \"search_content\": \"own text\",\n";
  // The head fixes the two-space indent and the first three keys, and shows again that the rule's
  // own search text replaces the embedded one.
  EXPECT_TRUE(text.starts_with(head)) << text;
  // Inside a rule, keys sit at six spaces and array elements at eight, with one element per line.
  EXPECT_NE(text.find("      \"ext\": [\n        \"pdf\"\n      ],\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(
      "      \"drive_scope\": {\n        \"drive_indices\": [],\n        \"local_only\": false\n"
      "      }\n    }\n  ]\n}"))
      << text;
}

TEST(StoredRuleMembersTest, SearchSubMembers) {
  EXPECT_EQ(in_object([](json::Writer& w) {
              write_wildcard_param_field(w, std::nullopt);
              // A default-constructed request already carries a size, so the expected text has 32
              // without setting it.
              write_inline_icon_field(w, InlineIconRequest{});
              write_drive_scope_field(w, DriveScopeJson{{0, 255}, true});
              // Called directly with no value, this writer emits null, whereas a rule without a
              // highlight omits the key. The second call repeats the key, and both copies appear
              // in the expected text: the writer neither merges nor rejects duplicates.
              write_highlight_field(w, std::optional<HighlightMode>());
              write_highlight_field(w, HighlightMode::kLiteral);
              write_drive_index_field(w, 255);
            }),
            R"({"wildcard_param":null,"inline_icon":{"size":32},"drive_scope":{"drive_indices":[0,255],)"
            R"("local_only":true},"highlight":null,"highlight":"literal","drive_index":255})");
  // Written as a search condition, the same request shows its own text and path, the values that
  // the rule writer overrides.
  SearchReqJson request = sample_rule().request;
  const std::string text = in_object([&](json::Writer& w) { write_file_search_condition_field(w, request); });
  EXPECT_TRUE(
      text.starts_with(R"({"file_search_condition":{"mode":"wildcard","search_content":"embedded text",)"))
      << text;
  EXPECT_NE(text.find(R"("path":"/embedded")"), std::string::npos);
}

TEST(StoredRuleMembersTest, SearchAnnotations) {
  SearchAnnotations annotations;
  annotations.version = 2;
  annotations.enabled = true;
  annotations.groups = {GroupMeta{"g1", "Work", "#00f"}};
  // One entry without a group and one with "g1" cover both forms of group_id: null and a string.
  annotations.entries = {EntryPersistent{"/a", true, std::nullopt}, EntryPersistent{"/b", false, "g1"}};
  EXPECT_EQ(
      in_object([&](json::Writer& w) { write_search_annotations_field(w, annotations); }),
      R"({"search_annotations":{"version":2,"enabled":true,"groups":[{"id":"g1","name":"Work","color":"#00f"}],)"
      R"("entries":[{"path":"/a","pinned":true,"group_id":null},{"path":"/b","pinned":false,"group_id":"g1"}]}})");
  EXPECT_EQ(in_object([](json::Writer& w) { write_groups_field(w, {}); }), R"({"groups":[]})");
}

TEST(StoredRuleMembersTest, VisualHits) {
  VisualSearchFileJson hit;
  hit.server_name = "local";
  hit.full_path = "/v.mp4";
  hit.name = "v.mp4";
  hit.size = 100;
  hit.media_kind = "video";
  hit.query_end_ms = 1000;
  hit.target_start_ms = 5000;
  hit.target_end_ms = 6000;
  // JSON has no notation for NaN, so a score that is not a number is expected as null.
  hit.score = std::numeric_limits<float>::quiet_NaN();
  hit.match_count = 12;
  // Both hits share this prefix; query_start_ms is never set and appears as 0. The parts that
  // change, from score onwards, are appended in each check.
  const std::string common =
      R"({"server_name":"local","full_path":"/v.mp4","name":"v.mp4","size":100,"media_kind":"video",)"
      R"("query_start_ms":0,"query_end_ms":1000,"target_start_ms":5000,"target_end_ms":6000,)";
  // With preview and query_frame_count unset, their keys are absent rather than null.
  EXPECT_EQ(in_object([&](json::Writer& w) { write_media_match(w, {hit}); }),
            R"({"data":[)" + common + R"("score":null,"match_count":12}]})");
  // The float must print in its short form, 0.7, not as the digits of its nearest double,
  // 0.699999988.
  hit.score = 0.7f;
  // The two raw bytes ff d8 are written as base64: 16 bits fill three characters, /9g, and one =
  // pads the group to four.
  hit.preview = MediaPreview{"image/jpeg", "\xff\xd8"};
  hit.query_frame_count = 3;
  EXPECT_EQ(in_object([&](json::Writer& w) { write_media_match(w, {hit}); }),
            R"({"data":[)" + common +
                R"("score":0.7,"match_count":12,"preview":{"mime":"image/jpeg","data_base64":"/9g="},)"
                R"("query_frame_count":3}]})");
  // The standalone field writer does emit null for a missing preview, unlike the hit writer above.
  EXPECT_EQ(in_object([](json::Writer& w) { write_preview_field(w, std::nullopt); }), R"({"preview":null})");
}

TEST(StoredRuleMembersTest, RecordsOfOtherModulesUseTheirOwnWriters) {
  EXPECT_EQ(in_object([](json::Writer& w) { write_rules_only_field(w, OtherModuleRecord{7}); }),
            R"({"rules":{"value":7}})");
  // A response is a complete document, so it is checked without in_object and has no key around
  // the record.
  EXPECT_EQ(write_llm_config_response(OtherModuleRecord{3}), R"({"value":3})");
}

TEST(StoredRuleMembersTest, PathStrings) {
  struct Case {
    const char* name;
    std::optional<std::string> path;
    // The expected JSON text or, after a leading !, the expected error message.
    const char* want;
  };
  // The failing rows cover different kinds of bad UTF-8: ff occurs in no sequence, c0 af spells a
  // slash in two bytes instead of one, ed a0 80 would be the surrogate U+D800, and e6 97 lacks the
  // third byte of its sequence.
  const Case cases[] = {
      {"plain", "/usr/bin/vandrelle", R"({"app_path":"/usr/bin/vandrelle"})"},
      {"none", std::nullopt, R"({"app_path":null})"},
      {"non-ASCII", "/home/zoë/日本", R"({"app_path":"/home/zoë/日本"})"},
      {"stray byte", std::string("/tmp/\xff"), "!path contains invalid UTF-8 characters"},
      {"overlong slash", std::string("/tmp/\xc0\xaf"), "!path contains invalid UTF-8 characters"},
      {"surrogate", std::string("/tmp/\xed\xa0\x80"), "!path contains invalid UTF-8 characters"},
      {"truncated", std::string("/tmp/\xe6\x97"), "!path contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    json::Writer w;
    w.begin_object();
    auto s = write_path_string(w, "app_path", c.path);
    w.end_object();
    // The writer's text is read only on success; on failure the message stands in for it, with the
    // ! that marks it in the table.
    EXPECT_EQ(s ? w.str() : "!" + s.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vandrelle::records
