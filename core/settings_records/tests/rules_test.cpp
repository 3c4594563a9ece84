#include "core/settings_records/rules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings_records/content_rules.hpp"
#include "core/settings_records/tests/test_util.hpp"

namespace vandrelle::settings_records {
namespace {

// The nine members a rule must carry, with `extra` members appended.
std::string rule(std::string_view extra = "") {
  return std::string(R"({"mode":"wildcard","search_content":"*","case_sensitive":false,"search_by":"name",)"
                     R"("sort_by":"name","sort_asc":true,"start":0,"end":99,"kind":0)") +
         std::string(extra) + "}";
}

std::string with_rules(const std::string& rules) {
  return R"({"rules":[)" + rules + R"(],"ext_handler_map":[]})";
}

enum class Which { kContent, kVisual, kAudio };

// "" when the text reads as the record, else the bare reader message.
std::string try_read(Which which, std::string_view text) {
  auto fail = [](const auto& r) { return r ? std::string() : r.error().text(); };
  switch (which) {
    case Which::kContent:
      return fail(json::parse<RulesExtHandler>(text));
    case Which::kVisual:
      return fail(json::parse<VisualRules>(text));
    default:
      return fail(read_audio_rules(text));
  }
}

TEST(RulesTest, RecordFormsAndRefusals) {
  struct Case {
    std::string what;
    std::string text;
    std::string content, visual, audio;  // expected error per record, "" to read
  };
  const std::string null_rules = R"({"rules":null,"ext_handler_map":[]})";
  const std::vector<Case> cases = {
      {"empty object", "{}", "missing field `rules`", "", ""},
      {"empty array", "[]", "invalid length 0, expected struct RulesExtHandler with 3 elements", "", ""},
      {"two empty lists", "[[],[]]", "", "", ""},
      {"one list", "[[]]", "invalid length 1, expected struct RulesExtHandler with 3 elements", "", ""},
      {"four values", "[[],[],[],[]]", "trailing characters", "trailing characters", "trailing characters"},
      {"empty document", "", "EOF while parsing a value", "EOF while parsing a value",
       "EOF while parsing a value"},
      {"rules null", null_rules, "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
      {"profiles null", R"({"rules":[],"ext_handler_map":[],"ext_handler_profiles":null})",
       "invalid type: null, expected a sequence", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence"},
      {"not a record", "\"rules\"", "invalid type: string \"rules\", expected struct RulesExtHandler",
       "invalid type: string \"rules\", expected struct VisualRules",
       "invalid type: string \"rules\", expected struct AudioRules"},
      {"ext handler as array", R"({"rules":[],"ext_handler_map":[["txt","text_handler"]]})", "", "", ""},
      {"ext handler without handler", R"({"rules":[],"ext_handler_map":[{"ext":"txt"}]})",
       "missing field `handler`", "missing field `handler`", "missing field `handler`"},
      {"profile without map", R"({"rules":[],"ext_handler_map":[],"ext_handler_profiles":[{"name":"a"}]})",
       "missing field `ext_handler_map`", "missing field `ext_handler_map`",
       "missing field `ext_handler_map`"},
      {"duplicate rules", R"({"rules":[],"rules":[],"ext_handler_map":[]})", "duplicate field `rules`",
       "duplicate field `rules`", "duplicate field `rules`"},
      {"trailing text", with_rules("") + " x", "trailing characters", "trailing characters",
       "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(try_read(Which::kContent, c.text), c.content);
    EXPECT_EQ(try_read(Which::kVisual, c.text), c.visual);
    EXPECT_EQ(try_read(Which::kAudio, c.text), c.audio);
  }
}

TEST(RulesTest, StoredRuleRefusals) {
  struct Case {
    std::string what;
    std::string rule;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"array form", R"(["advanced","wildcard"])", "invalid type: sequence, expected struct StoredRule"},
      {"unknown syntax", rule(R"(,"expression_syntax":"fancy")"), "Unknown expression syntax: fancy"},
      {"syntax null", rule(R"(,"expression_syntax":null)"), "invalid type: null, expected a string"},
      {"syntax twice", rule(R"(,"expression_syntax":"simple","expression_syntax":"simple")"),
       "duplicate field `expression_syntax`"},
      {"request key twice", rule(R"(,"kind":1)"), "duplicate field `kind`"},
      {"drive index 256", rule(R"(,"drive_scope":{"drive_indices":[256]})"),
       "invalid value: integer `256`, expected u8"},
      {"start -1",
       R"({"mode":"m","search_content":"x","case_sensitive":false,"search_by":"name",)"
       R"("sort_by":"name","sort_asc":true,"start":-1,"end":1,"kind":0})",
       "invalid value: integer `-1`, expected u64"},
      {"kind 1.5",
       R"({"mode":"m","search_content":"x","case_sensitive":false,"search_by":"name",)"
       R"("sort_by":"name","sort_asc":true,"start":0,"end":1,"kind":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"missing search_by and kind",
       R"({"mode":"m","search_content":"x","case_sensitive":false,)"
       R"("sort_by":"name","sort_asc":true,"start":0,"end":1})",
       "missing field `search_by`"},
      {"bad simple expression",
       rule(R"(,"expression_syntax":"simple")").replace(rule().find("\"*\""), 3, "\"a & b\""),
       "Missing operand at byte 6"},
      {"bad path expression", rule(R"(,"expression_syntax":"simple","path":"(x")"), "Incomplete expression"},
      {"highlight unknown", rule(R"(,"highlight":"bold")"),
       "unknown variant `bold`, expected `match` or `literal`"},
      {"wildcard param short", rule(R"(,"wildcard_param":{"match_prefix":true})"),
       "missing field `match_suffix`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = json::parse<AudioRules>(R"({"rules":[)" + c.rule + "]}");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_TRUE(got.error().positioned()) << got.error().message();
  }
}

TEST(RulesTest, StoredRuleKeepsTextsAsWrittenAndRunsNormalisedOnes) {
  // A simple-syntax rule in regex mode keeps its text verbatim.
  const std::string second = R"({"expression_syntax":"simple","mode":"regex","search_content":"a b(",)"
                             R"("case_sensitive":false,"search_by":"name","sort_by":"name","sort_asc":true,)"
                             R"("start":0,"end":9,"kind":0})";
  const std::string doc = with_rules(
      rule(R"(,"expression_syntax":"simple","path":"docs  2024","extra":{"x":[1]},"highlight":null)")
          .replace(rule().find("\"*\""), 3, "\"report 2024\"") +
      "," + second + "," + rule(R"(,"highlight":"literal","path_mode":"regex","path":"^/(x")"));
  auto read = json::parse<RulesExtHandler>(doc);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->rules.size(), 3u);

  const StoredRule& simple = read->rules[0];
  EXPECT_EQ(simple.request.search_content, "report<and>2024");
  EXPECT_EQ(simple.request.path, "docs<and>2024");
  EXPECT_EQ(simple.raw_search_content, "report 2024");
  EXPECT_EQ(simple.raw_path, "docs  2024");
  EXPECT_FALSE(simple.request.highlight.has_value());

  const StoredRule& regex = read->rules[1];
  EXPECT_EQ(regex.request.search_content, "a b(");  // a regular expression is not rewritten

  const StoredRule& advanced = read->rules[2];
  EXPECT_EQ(advanced.expression_syntax, "advanced");
  EXPECT_EQ(advanced.request.path, "^/(x");
  EXPECT_EQ(advanced.request.highlight, HighlightMode::kLiteral);

  const std::string compact = write_rules_ext_handler(*read);
  // Texts go back as read; the syntax comes first; foreign keys and an absent highlight vanish.
  EXPECT_NE(
      compact.find(R"({"expression_syntax":"simple","mode":"wildcard","search_content":"report 2024",)"),
      std::string::npos)
      << compact;
  EXPECT_NE(compact.find(R"("path":"docs  2024")"), std::string::npos);
  EXPECT_EQ(compact.find("extra"), std::string::npos);
  EXPECT_EQ(compact.find(R"("highlight")"), compact.rfind(R"("highlight")"));
  EXPECT_NE(compact.find(R"({"expression_syntax":"advanced","mode":"wildcard")"), std::string::npos);
  EXPECT_NE(compact.find(R"("highlight":"literal"})"), std::string::npos);
  EXPECT_NE(compact.find(R"("content_plugin":null,"search_by":"name")"), std::string::npos);

  // Both forms read back to the same record, normalised requests recomputed from the texts.
  for (const std::string& written : {compact, write_rules_ext_handler_pretty(*read)}) {
    auto again = json::parse<RulesExtHandler>(written);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *read);
  }
}

TEST(RulesTest, NestedRequestRecordsRoundTrip) {
  const std::string doc = with_rules(rule(
      R"(,"content_plugin":["","pinyin"],"modified_left":1,"modified_right":18446744073709551615,)"
      R"("size_left":0,"size_right":5,"ext":["pdf"],"path_mode":"wildcard","path":"/home",)"
      R"("wildcard_param":{"match_prefix":true,"match_suffix":false,"match_whole_word":true,)"
      R"("match_diacritics":false,"ignore_punctuation":true,"ignore_whitespace":false},"handler_profile":"p",)"
      R"("pin_priority":true,"use_groups":false,"inline_icon":{},"drive_scope":{"drive_indices":[0,255]},)"
      R"("highlight":{"match":null})"));
  auto read = json::parse<VisualRules>(doc);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const SearchReqJson& req = read->rules.at(0).request;
  EXPECT_EQ(req.inline_icon->size, 32u);
  EXPECT_EQ(req.drive_scope->drive_indices, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_FALSE(req.drive_scope->local_only);
  EXPECT_EQ(req.highlight, HighlightMode::kMatch);
  const std::string compact = json::to_text(*read);
  EXPECT_NE(
      compact.find(R"("inline_icon":{"size":32},"drive_scope":{"drive_indices":[0,255],"local_only":false},)"
                   R"("highlight":"match"})"),
      std::string::npos)
      << compact;
  auto again = json::parse<VisualRules>(json::to_text(*read, json::Writer::Style::kIndented));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *read);
}

// The request also stands alone (request bodies): its positional form needs the first 23 values.
TEST(SearchRequestTest, PositionalForm) {
  const std::string first23 = R"(["wildcard","*",false,null,"name","name",true,null,null,null,null,0,9,0,)"
                              R"(null,null,null,null,null,null,null,null,null)";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {first23 + "]", ""},
      {first23 + R"(,"literal"])", ""},
      {first23 + R"(,"literal",1])", "trailing characters"},
      {R"(["wildcard","*",false,null,"name","name",true,null,null,null,null,0,9,0,null,null,null,null,null,null,)"
       R"(null,null])",
       "invalid length 22, expected struct SearchReqJson with 24 elements"},
      {"{}", "missing field `mode`"},
      {R"({"mode":"m","search_content":"","case_sensitive":true,"sort_by":"n","sort_asc":true,"start":0,"end":0})",
       "missing field `search_by`"},
  };
  for (const auto& c : cases) {
    auto got = json::parse<SearchReqJson>(c.text);
    EXPECT_EQ(got ? std::string() : got.error().text(), c.error) << c.text;
  }
  EXPECT_EQ(json::parse<SearchReqJson>("{}").error().message(), "missing field `mode` at line 1 column 2");
}

TEST(RulesTest, DefaultFileAndEmptyRecordTexts) {
  EXPECT_EQ(write_rules_ext_handler(RulesExtHandler{}),
            R"({"rules":[],"ext_handler_map":[],"ext_handler_profiles":[]})");
  const std::string golden = R"({
  "rules": [],
  "ext_handler_map": [
    {
      "ext": "txt",
      "handler": "text_handler"
    },
    {
      "ext": "docx",
      "handler": "docx_handler"
    },
    {
      "ext": "xlsx",
      "handler": "xlsx_handler"
    },
    {
      "ext": "pptx",
      "handler": "pptx_handler"
    },
    {
      "ext": "pdf",
      "handler": "pdf_handler"
    },
    {
      "ext": "html",
      "handler": "html_handler"
    }
  ],
  "ext_handler_profiles": [
    {
      "name": "Default",
      "ext_handler_map": [
        {
          "ext": "txt",
          "handler": "text_handler"
        },
        {
          "ext": "docx",
          "handler": "docx_handler"
        },
        {
          "ext": "xlsx",
          "handler": "xlsx_handler"
        },
        {
          "ext": "pptx",
          "handler": "pptx_handler"
        },
        {
          "ext": "pdf",
          "handler": "pdf_handler"
        },
        {
          "ext": "html",
          "handler": "html_handler"
        }
      ]
    }
  ]
})";
  EXPECT_EQ(write_rules_ext_handler_pretty(default_rules_ext_handler()), golden);
}

TEST(RulesTest, DeserializeLeavesReaderAfterTheRecord) {
  const std::string doc = R"({"rules":[[],[]],"next":1})";
  json::Reader r(doc);
  ASSERT_TRUE(r.begin_object("map").has_value());
  ASSERT_EQ(*r.next_key(), std::optional<std::string>("rules"));
  ASSERT_TRUE(r.colon().has_value());
  auto rules = deserialize_rules_ext_handler(r);
  ASSERT_TRUE(rules.has_value()) << rules.error().message();
  EXPECT_EQ(*r.next_key(), std::optional<std::string>("next"));
}

TEST(ContentRulesTest, TidyRules) {
  auto rule_with_profile = [](std::optional<std::string> profile) {
    StoredRule r;
    r.request.handler_profile = std::move(profile);
    return r;
  };
  RulesExtHandler in;
  in.ext_handler_map = {
      {" .PDF ", " pdf_handler "}, {"..txt", "t"}, {"pdf", "other"}, {"  ", "x"}, {"doc", " "}};
  in.ext_handler_profiles = {
      {"  ", {{"TXT", "t"}, {".txt", "dup"}}}, {"Work", {}}, {"", {}}, {"Work", {}}, {" Work ", {}}};
  in.rules = {rule_with_profile(std::nullopt), rule_with_profile(" Work "), rule_with_profile("nope"),
              rule_with_profile("  ")};
  const RulesExtHandler out = normalize_content_rules(in);
  std::vector<std::string> names;
  for (const auto& p : out.ext_handler_profiles) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Default", "Work", "Profile 3", "Work 2", "Work 3"}));
  EXPECT_EQ(out.ext_handler_profiles[0].ext_handler_map, (std::vector<ExtHandler>{{"txt", "t"}}));
  // The top-level map is the first profile's, not its own tidied one.
  EXPECT_EQ(out.ext_handler_map, out.ext_handler_profiles[0].ext_handler_map);
  std::vector<std::optional<std::string>> chosen;
  for (const auto& r : out.rules) chosen.push_back(r.request.handler_profile);
  EXPECT_EQ(chosen, (std::vector<std::optional<std::string>>{"Default", "Work", "Default", "Default"}));

  RulesExtHandler no_profiles;
  no_profiles.ext_handler_map = {{" .PDF ", " pdf_handler "}, {"..txt", "t"}, {"pdf", "other"}, {"  ", "x"}};
  const RulesExtHandler made = normalize_content_rules(no_profiles);
  const std::vector<ExtHandler> tidied = {{"pdf", "pdf_handler"}, {"txt", "t"}};
  ASSERT_EQ(made.ext_handler_profiles.size(), 1u);
  EXPECT_EQ(made.ext_handler_profiles[0].name, "Default");
  EXPECT_EQ(made.ext_handler_profiles[0].ext_handler_map, tidied);
  EXPECT_EQ(made.ext_handler_map, tidied);
}

TEST(ContentRulesTest, LoadsFileOnceAndFallsBackToEmptyRules) {
  testing::TempRoot root;
  ContentRulesState state;
  read_content_rules(state, root.path());
  EXPECT_FALSE(state.populated()) << "a missing file leaves the state unchanged";

  ASSERT_TRUE(write_rules_file(default_rules_ext_handler(), root.path()).has_value());
  read_content_rules(state, root.path());
  EXPECT_EQ(state.snapshot(), normalize_content_rules(default_rules_ext_handler()));

  root.write("config/rules.json", "{}");
  read_content_rules(state, root.path());
  EXPECT_EQ(state.snapshot(), normalize_content_rules(default_rules_ext_handler())) << "populated: no reload";

  ContentRulesState fresh;
  ::testing::internal::CaptureStderr();
  read_content_rules(fresh, root.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to load content rules: missing field `rules` at line 1 column 2\n");
  const RulesExtHandler empty = fresh.snapshot();
  ASSERT_EQ(empty.ext_handler_profiles.size(), 1u);
  EXPECT_EQ(empty.ext_handler_profiles[0].name, "Default");
  EXPECT_TRUE(empty.rules.empty());
}

TEST(ContentRulesTest, WriteRulesFileReportsFileSystemErrors) {
  testing::TempRoot root;
  root.write("config", "a file where the folder should be");
  auto written = write_rules_file(default_rules_ext_handler(), root.path());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code(), Error::Code::kWrite);
  EXPECT_FALSE(written.error().to_string().empty());
}

}  // namespace
}  // namespace vandrelle::settings_records
