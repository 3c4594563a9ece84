#include "core/settings_records/share_config.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings_records/password_rule.hpp"
#include "core/settings_records/tests/test_util.hpp"

namespace vandrelle::settings_records {
namespace {

// The hash's lowest valid cost keeps the tests fast; production uses the interactive default.
constexpr PasswordHashCost kFastCost{1, 8192};

TEST(ShareConfigTest, ReadsFormsAndRefusals) {
  struct Case {
    std::string what;
    std::string text;
    std::string error;  // "" to read
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", ""},
      {"empty array", "[]", ""},
      {"array of true", "[true]", ""},
      {"user without shares", R"({"users":[{"username":"u","password":"p"}]})", ""},
      {"user without password", R"({"users":[{"username":"u"}]})", "missing field `password`"},
      {"user array of one", R"({"users":[["u"]]})",
       "invalid length 1, expected struct ShareUser with 3 elements"},
      {"folder without root", R"({"users":[{"username":"u","password":"p","shares":[{"name":"n"}]}]})",
       "missing field `root`"},
      {"folder as two strings", R"({"users":[["u","p",[["n","/r"]]]]})", ""},
      {"foreign keys", R"({"z":{"a":[null]},"users":[{"username":"u","password":"p","q":1}]})", ""},
      {"users twice", R"({"users":[],"users":[]})", "duplicate field `users`"},
      {"users null", R"({"users":null})", "invalid type: null, expected a sequence"},
      {"read_only null", R"({"users":[["u","p",[["n","/r",null]]]]})",
       "invalid type: null, expected a boolean"},
      {"base_path null", R"({"base_path":null})", "invalid type: null, expected a string"},
      {"four values", "[true,\"/s\",[],1]", "trailing characters"},
      {"trailing text", "{} {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = deserialize_share_config(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  EXPECT_EQ(*deserialize_share_config("[]"), default_share_config());
  const ShareConfig enabled = *deserialize_share_config("[true]");
  EXPECT_TRUE(enabled.enabled);
  EXPECT_EQ(enabled.base_path, "/share");
  const ShareConfig folder = *deserialize_share_config(R"({"users":[["u","p",[["n","/r"]]]]})");
  EXPECT_EQ(folder.users.at(0).shares.at(0), (ShareItem{"n", "/r", false}));
}

TEST(ShareConfigTest, UpdateRequestUsers) {
  const std::string body = R"([{"username":"a"},["b","pw",[["n","/r",true]]]])";
  json::Reader r(body);
  auto users = deserialize_share_user_update_requests(r);
  ASSERT_TRUE(users.has_value()) << users.error().message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0], (ShareUserUpdateRequest{"a", "", {}}));
  EXPECT_EQ((*users)[1].shares.at(0), (ShareItem{"n", "/r", true}));

  for (const std::string bad : {R"([{"password":"p"}])", R"({"username":"a"})"}) {
    json::Reader rb(bad);
    EXPECT_FALSE(deserialize_share_user_update_requests(rb).has_value()) << bad;
  }
}

TEST(ShareConfigTest, WrittenTexts) {
  EXPECT_EQ(write_share_config(default_share_config()),
            "{\n  \"enabled\": false,\n  \"base_path\": \"/share\",\n  \"users\": []\n}");

  json::Writer w;
  w.begin_object();
  w.member("username", "u");
  write_share_items(w, {});
  w.end_object();
  EXPECT_EQ(std::move(w).take(), R"({"username":"u","shares":[]})");

  const ShareConfig full{
      true, "files", {{"u", "$argon2id$x", {{"n", "/r", true}, {"m", "/q", false}}}, {"v", "", {}}}};
  EXPECT_EQ(json::to_text(full),
            R"({"enabled":true,"base_path":"files","users":[{"username":"u","password":)"
            R"("$argon2id$x","shares":[{"name":"n","root":"/r","read_only":true},)"
            R"({"name":"m","root":"/q","read_only":false}]},{"username":"v","password":"",)"
            R"("shares":[]}]})");
  for (const std::string& text : {json::to_text(full), write_share_config(full)}) {
    auto back = deserialize_share_config(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, full);
  }
}

TEST(ShareConfigTest, BasePathNormalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/share"},  {"   ", "/share"},   {"/", "/share"},    {"///", "/share"},
      {"dav", "/dav"}, {" /dav/ ", "/dav"}, {"/a/b//", "/a/b"}, {"/share", "/share"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(share_base_path(in), out) << "[" << in << "]";
}

TEST(SharePasswordTest, HashesAndVerifies) {
  auto hash = hash_share_password("s3cret", kFastCost);
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(hash->starts_with("$argon2id$")) << *hash;
  EXPECT_TRUE(is_share_password_hash(*hash));
  EXPECT_NE(*hash, *hash_share_password("s3cret", kFastCost)) << "each hash has its own salt";

  struct Case {
    std::string stored;
    std::string presented;
    bool ok;
  };
  const std::vector<Case> cases = {
      {*hash, "s3cret", true},
      {*hash, "s3cret ", false},
      {*hash, "", false},
      {"legacy", "legacy", true},  // a clear value from an older file still logs in
      {"legacy", "legacY", false},
      {"legacy", "legacy2", false},
      {"", "", false},  // no password set: nobody logs in
      {"$argon2id$broken", "$argon2id$broken", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_share_password(c.stored, c.presented), c.ok) << c.stored;
}

// One rule for every new password: eight characters (not bytes), not all of them white space.
TEST(PasswordRuleTest, EightCharactersNotAllWhiteSpace) {
  struct Case {
    std::string password;
    std::optional<std::string_view> refusal;
  };
  const std::vector<Case> cases = {
      {"", kShortPasswordText},
      {"a", kShortPasswordText},
      {"1234567", kShortPasswordText},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", kShortPasswordText},  // four characters in eight bytes
      {"12345678", std::nullopt},
      {"\xc3\xa9t\xc3\xa9 2024!", std::nullopt},
      {"        ", kBlankPasswordText},
      {"\t\t\t\t\n\n\n\n", kBlankPasswordText},
      {"\xe3\x80\x80\xe3\x80\x80\xe3\x80\x80\xe3\x80\x80\xc2\xa0\xc2\xa0\xc2\xa0\xc2\xa0",
       kBlankPasswordText},
      {"   a    ", std::nullopt},  // white space around a character still counts
  };
  for (const auto& c : cases) EXPECT_EQ(password_rule_refusal(c.password), c.refusal) << c.password;
}

TEST(ShareConfigTest, SaveHashesClearPasswordsAndLoadReportsFailures) {
  testing::TempRoot root;
  auto missing = load_share_config(root.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), Error::Code::kRead);
  EXPECT_EQ(missing.error().message(), "could not read share_config.json");

  const std::string kept_hash = *hash_share_password("old", kFastCost);
  ShareConfig config{true, "/share", {{"a", "legacy", {}}, {"b", kept_hash, {}}, {"c", "", {}}}};
  ASSERT_TRUE(save_share_config(config, root.path(), kFastCost).has_value());
  const std::string text = root.read("config/share_config.json");
  EXPECT_EQ(text.find("legacy"), std::string::npos) << "no clear password in the file";

  auto loaded = load_share_config(root.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_TRUE(is_share_password_hash(loaded->users[0].password));
  EXPECT_TRUE(verify_share_password(loaded->users[0].password, "legacy"));
  EXPECT_EQ(loaded->users[1].password, kept_hash) << "a stored hash is kept as it is";
  EXPECT_EQ(loaded->users[2].password, "") << "an unset password stays unset";

  root.write("config/share_config.json", "{\"users\":7}");
  auto broken = load_share_config(root.path());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(),
            "could not parse share_config.json: invalid type: integer `7`, expected a sequence at line 1 "
            "column 10");
}

}  // namespace
}  // namespace vandrelle::settings_records
