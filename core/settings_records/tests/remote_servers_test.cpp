#include "core/settings_records/remote_servers.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings_records/remote_mounts.hpp"
#include "core/settings_records/tests/test_util.hpp"

namespace vandrelle::settings_records {
namespace {

template <class T>
std::string read_error(std::string_view text) {
  auto got = json::parse<T>(text);
  return got ? std::string() : got.error().text();
}

TEST(RemoteRecordsTest, ReadsFormsAndRefusals) {
  using Check = std::string (*)(std::string_view);
  struct Case {
    std::string what;
    Check check;
    std::string text;
    std::string error;  // "" to read
  };
  const Check server = read_error<RemoteServerStruct>;
  const Check token = read_error<RemoteServerToken>;
  const Check mount = read_error<RemoteMountConfig>;
  const Check entry = read_error<ServerEntry>;
  const Check monitor = read_error<MonitorEntry>;
  const std::string srv = R"("name":"n","base_url":"u","protocol":3,"username":"a")";
  const std::vector<Case> cases = {
      {"server complete", server, "{" + srv + R"(,"password":"p"})", ""},
      {"server without password", server, "{" + srv + "}", "missing field `password`"},
      {"server name twice", server, R"({"name":"n","name":"n"})", "duplicate field `name`"},
      {"server of four", server, R"(["n","u",3,"a"])",
       "invalid length 4, expected struct RemoteServerStruct with 5 elements"},
      {"server of six", server, R"(["n","u",3,"a","p",1])", "trailing characters"},
      {"server protocol -1", server, R"(["n","u",-1,"a","p"])", "invalid value: integer `-1`, expected u64"},
      {"server protocol 3.0", server, R"(["n","u",3.0,"a","p"])",
       "invalid type: floating point `3.0`, expected u64"},
      {"server protocol 7, empty url", server, R"(["n","",7,"a","p"])", ""},
      {"server password null", server, "{" + srv + R"(,"password":null})",
       "invalid type: null, expected a string"},
      {"server foreign key", server, "{" + srv + R"(,"password":"p","x":{"y":null}})", ""},
      {"token of three", token, R"(["u",2,"t"])", ""},
      {"token of two", token, R"(["u",2])",
       "invalid length 2, expected struct RemoteServerToken with 4 elements"},
      {"token platform", token, R"(["u",2,"t","macos"])", ""},
      {"token platform case", token, R"(["u",2,"t","Linux"])",
       "unknown variant `Linux`, expected one of `windows`, `macos`, `linux`, `unknown`"},
      {"token protocol -1", token, R"(["u",-1,"t"])", "invalid value: integer `-1`, expected u64"},
      {"mount name only", mount, R"(["s"])", ""},
      {"mount empty", mount, "[]", "invalid length 0, expected struct RemoteMountConfig with 5 elements"},
      {"mount callback -1", mount, R"({"server_name":"s","callback_protocol":-1})", ""},
      {"mount of six", mount, R"(["s",true,true,"u",3,1])", "trailing characters"},
      {"mount enabled null", mount, R"({"server_name":"s","enabled":null})",
       "invalid type: null, expected a boolean"},
      {"entry without monitor", entry, R"({"name":"n"})", "missing field `monitor`"},
      {"entry of two", entry, R"(["n",true])", ""},
      {"monitor of one", monitor, R"(["u"])",
       "invalid length 1, expected struct MonitorEntry with 2 elements"},
      {"monitor negative", monitor, R"(["u",-3])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.check(c.text), c.error);
  }
  EXPECT_EQ(*json::parse<RemoteMountConfig>(R"({"server_name":"s"})"),
            (RemoteMountConfig{"s", true, false, "", 3}));
  EXPECT_EQ(*json::parse<RemoteMountConfig>(R"(["s",false])"), (RemoteMountConfig{"s", false, false, "", 3}));
  EXPECT_EQ(json::parse<RemoteServerToken>(R"(["u",2,"t"])")->platform, Platform::kUnknown);
  EXPECT_FALSE(json::parse<ServerEntry>(R"(["n",true])")->auto_mount);
}

TEST(RemoteRecordsTest, FileTexts) {
  EXPECT_EQ(serialize_remote_mounts_file({}), "[]");
  EXPECT_EQ(serialize_remote_servers_file({}), "[]");
  EXPECT_TRUE(parse_remote_mounts("[]")->empty());
  const std::vector<RemoteMountConfig> one = {{"peer", true, true, "https://me:8443", -1}};
  EXPECT_EQ(serialize_remote_mounts_file(one),
            "[\n"
            "  {\n"
            "    \"server_name\": \"peer\",\n"
            "    \"enabled\": true,\n"
            "    \"monitor\": true,\n"
            "    \"callback_base_url\": \"https://me:8443\",\n"
            "    \"callback_protocol\": -1\n"
            "  }\n"
            "]");
  EXPECT_EQ(*parse_remote_mounts(serialize_remote_mounts_file(one)), one);
  const std::vector<RemoteServerStruct> servers = {{"a", "https://a/", 3, "u", "p\"w"}, {"b", "", 7, "", ""}};
  EXPECT_EQ(*parse_remote_servers(serialize_remote_servers_file(servers)), servers);
  EXPECT_FALSE(parse_remote_servers(serialize_remote_servers_file(servers) + " x").has_value());

  json::Writer w;
  w.begin_object();
  write_remote_servers_field(w, servers);
  write_remote_mounts_field(w, one);
  write_remote_tokens_field(w, {{"a", {"https://a/", 2, "tok", Platform::kLinux}}});
  w.end_object();
  EXPECT_EQ(
      std::move(w).take(),
      R"({"remote_servers":[{"name":"a","base_url":"https://a/","protocol":3,"username":"u","password":"p\"w"},)"
      R"({"name":"b","base_url":"","protocol":7,"username":"","password":""}],"remote_mounts":[{"server_name":)"
      R"("peer","enabled":true,"monitor":true,"callback_base_url":"https://me:8443","callback_protocol":-1}],)"
      R"("remote_tokens":{"a":{"base_url":"https://a/","protocol":2,"token":"tok","platform":"linux"}}})");
  EXPECT_EQ(serialize_remote_login_body("u s", "p\"w"), R"({"username":"u s","password":"p\"w"})");
}

TEST(RemoteRecordsTest, TokenTable) {
  const std::string text =
      R"({"a":["u",1,"old"],"b":{"base_url":"v","protocol":2,"token":"t"},"a":["u",1,"new"]})";
  json::Reader r(text);
  auto tokens = deserialize_remote_tokens(r);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ(tokens->at("a").token, "new");
  json::Reader empty("{}");
  EXPECT_TRUE(deserialize_remote_tokens(empty)->empty());
  json::Reader list("[]");
  EXPECT_FALSE(deserialize_remote_tokens(list).has_value());
}

TEST(RemoteFilesTest, WritesAndModes) {
  testing::TempRoot root;
  // The table savers do not create "config".
  EXPECT_FALSE(save_remote_servers({}, root.path()).has_value());
  EXPECT_FALSE(save_remote_mounts({}, root.path()).has_value());

  ASSERT_TRUE(write_remote_mounts_file({{"s", true, false, "", 3}}, root.path()).has_value());
  EXPECT_EQ(load_remote_mounts(root.path()).size(), 1u);
  ASSERT_TRUE(write_remote_servers_file({{"a", "u", 3, "n", "secret"}}, root.path()).has_value());
  EXPECT_EQ(root.mode("config/remote_servers.json"), 0600u);
  ASSERT_EQ(::chmod((root / "config/remote_servers.json").c_str(), 0644), 0);
  ASSERT_TRUE(save_remote_servers({{"b", "u", 3, "n", "secret"}}, root.path()).has_value());
  EXPECT_EQ(root.mode("config/remote_servers.json"), 0600u);
  ASSERT_EQ(load_remote_servers(root.path()).size(), 1u);

  testing::TempRoot blocked;
  std::filesystem::create_directories(blocked / "config/remote_mounts.json");
  auto failed = write_remote_mounts_file({}, blocked.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), Error::Code::kWrite);
  EXPECT_FALSE(failed.error().to_string().empty());
}

TEST(RemoteFilesTest, UnreadableFileIsKeptAsideBeforeTheNextSave) {
  testing::TempRoot root;
  EXPECT_TRUE(load_remote_servers(root.path()).empty()) << "a missing file is an empty list";

  struct Case {
    std::string file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"remote_servers.json", R"([{"name":"a","base_url":"u","protocol":3,"username":"n"}])"},  // no password
      {"remote_mounts.json", "[{\"server_name\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    root.write("config/" + c.file, c.text);
    ::testing::internal::CaptureStderr();
    const bool empty = c.file == "remote_servers.json" ? load_remote_servers(root.path()).empty()
                                                       : load_remote_mounts(root.path()).empty();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(empty);
    EXPECT_FALSE(root.exists("config/" + c.file));
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(root / "config")) {
      if (e.path().filename().string().starts_with(c.file + ".unreadable-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(root.read(std::filesystem::relative(kept[0], root.path()).string()), c.text);
    EXPECT_NE(err.find(kept[0].filename().string()), std::string::npos) << err;
    EXPECT_EQ(err.find("\"n\""), std::string::npos) << "no file content on standard error";
  }
  // The save that follows writes a new file beside the kept copy.
  ASSERT_TRUE(save_remote_servers({}, root.path()).has_value());
  EXPECT_EQ(root.read("config/remote_servers.json"), "[]");
}

}  // namespace
}  // namespace vandrelle::settings_records
