#include "core/records/handler_replies.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vandrelle::records {
namespace {

TEST(HandlerRepliesTest, FixedReplies) {
  EXPECT_EQ(write_success_response(), R"({"success":true})");
  EXPECT_EQ(write_rule_match_counts({{3, 0, 12}, 14}), R"({"rules":[3,0,12],"total":14})");
  EXPECT_EQ(write_rule_match_counts({}), R"({"rules":[],"total":0})");

  BootAutostartStatus boot;
  boot.supported = true;
  boot.installed = true;
  boot.active = true;
  EXPECT_EQ(
      write_boot_autostart_status(boot),
      R"({"supported":true,"manager":"xdg_autostart_script","enabled_in_config":false,"installed":true,)"
      R"("active":true,"run_as_root_now":false,"has_saved_system_password":false,"last_error":null})");
  boot.enabled_in_config = true;
  boot.last_error = "Linux boot script is missing";
  EXPECT_TRUE(write_boot_autostart_status(boot).ends_with(R"("last_error":"Linux boot script is missing"})"));

  SettingsBundleImportRes import;
  import.success = true;
  import.applied_modules = {"config", "rules"};
  EXPECT_EQ(write_bundle_import_response(import),
            R"({"success":true,"restart_required":false,"rules_reindex_required":false,"warnings":[],)"
            R"("applied_modules":["config","rules"]})");

  UpdateApplyResJson update;
  update.version = "1.2.0";
  update.package_name = "vandrelle_1.2.0_amd64.deb";
  EXPECT_EQ(write_update_apply_response(update),
            R"({"status":"applying","version":"1.2.0","package_name":"vandrelle_1.2.0_amd64.deb"})");
  ClipboardResJson clip;
  clip.message = "no text";
  EXPECT_EQ(write_clipboard_response(clip), R"({"success":false,"message":"no text"})");
  ClipboardImageResJson image;
  image.message = "empty";
  EXPECT_EQ(write_clipboard_image_response(image), R"({"success":false,"message":"empty"})");
  image.success = true;
  image.message = "";
  image.file_name = "a.png";
  image.mime = "image/png";
  image.data_base64 = "AA==";
  EXPECT_EQ(write_clipboard_image_response(image),
            R"({"success":true,"message":"","file_name":"a.png","mime":"image/png","data_base64":"AA=="})");
}

// Each rule is asked alone, then all together (which is not the sum: a file two rules select
// counts once); no rules select nothing without asking.
TEST(HandlerRepliesTest, RuleMatchCountsAskEachRuleAloneThenAll) {
  struct Rules {
    std::vector<int> rules;
    int profile = 7;
  };
  std::vector<std::vector<int>> asked;
  const auto selected = [&](const Rules& some) {
    EXPECT_EQ(some.profile, 7);
    asked.push_back(some.rules);
    return std::uint64_t(some.rules.size() == 1 ? some.rules[0] : 10);
  };
  const RuleMatchCounts counts = count_rule_matches(Rules{{4, 0, 9}}, selected);
  EXPECT_EQ(counts.rules, (std::vector<std::uint64_t>{4, 0, 9}));
  EXPECT_EQ(counts.total, 10u);
  EXPECT_EQ(asked, (std::vector<std::vector<int>>{{4}, {0}, {9}, {4, 0, 9}}));
  asked.clear();
  EXPECT_EQ(count_rule_matches(Rules{}, selected).total, 0u);
  EXPECT_TRUE(asked.empty());
}

TEST(HandlerRepliesTest, LoginReplyNeverCarriesTokens) {
  const std::vector<RemoteServerSummary> servers = {{"nas", "https://nas:8443", 1, {}}};
  EXPECT_EQ(write_login_remote_response(servers, nullptr),
            R"({"remote_servers":[{"name":"nas","base_url":"https://nas:8443","protocol":1}],)"
            R"("remote_server_tokens":null})");

  const RemoteTokenTable table = {{"nas", {"https://nas:8443", 1, "SECRET-TOKEN", PlatformKind::kMacos}},
                                  {"pc", {"http://pc", 2, "OTHER", PlatformKind::kWindows}}};
  const std::string reply = write_login_remote_response(servers, &table);
  EXPECT_EQ(reply.find("SECRET"), std::string::npos);
  EXPECT_EQ(reply.find("\"token\""), std::string::npos);
  EXPECT_TRUE(reply.ends_with(R"("remote_server_tokens":{"nas":{"base_url":"https://nas:8443","protocol":1,)"
                              R"("platform":"macos"},"pc":{"base_url":"http://pc","protocol":2,)"
                              R"("platform":"windows"}}})"))
      << reply;

  json::Writer w;
  w.begin_object();
  write_remote_tokens_field(w, table);
  w.end_object();
  EXPECT_EQ(w.str(),
            R"({"remote_tokens":{"nas":{"base_url":"https://nas:8443","protocol":1,"token":"SECRET-TOKEN",)"
            R"("platform":"macos"},"pc":{"base_url":"http://pc","protocol":2,"token":"OTHER",)"
            R"("platform":"windows"}}})");
}

TEST(HandlerRepliesTest, ReadsPlatformKinds) {
  struct Case {
    const char* body;
    const char* want;  // the kind's word, or the error message
  };
  const Case cases[] = {
      {R"("macos")", "macos"},
      {R"( {"linux":null})", "linux"},
      {R"("Linux")",
       "unknown variant `Linux`, expected one of `windows`, `macos`, `linux`, `unknown` at line 1 column 7"},
      {R"("")",
       "unknown variant ``, expected one of `windows`, `macos`, `linux`, `unknown` at line 1 column 2"},
      {"3", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.body);
    auto kind = read_platform(r);
    EXPECT_EQ(kind ? std::string(platform_name(*kind)) : kind.error().message(), c.want) << c.body;
  }
  json::Reader name_only(R"({"linux":null})");
  EXPECT_FALSE(read_platform_name(name_only));

  auto token =
      json::parse<RemoteServerToken>(R"({"base_url":"u","token":"t","protocol":3,"platform":"unknown"})");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(json::to_text(*token), R"({"base_url":"u","protocol":3,"token":"t","platform":"unknown"})");
}

TEST(HandlerRepliesTest, MountRowsAreSortedByKey) {
  MountStatus row;
  row.name = "nas";
  row.success = true;
  row.status = "mounted";
  row.last_success_at = 1700000000;
  row.auto_mount = true;
  EXPECT_EQ(
      write_mount_statuses({row}),
      R"({"server_names":[{"auto_mount":true,"last_error":"","last_success_at":1700000000,"name":"nas",)"
      R"("status":"mounted","success":true}]})");
  EXPECT_EQ(write_mount_statuses({}), R"({"server_names":[]})");
}

TEST(HandlerRepliesTest, PeerAndDesktopBodies) {
  RemoteInstanceRequest unmount;
  unmount.server_name = "me";
  unmount.callback_token = "cb-token";
  unmount.mount_session_id = "s1";
  EXPECT_EQ(write_remote_instance_request(unmount),
            R"({"base_url":"","protocol":0,"server_name":"me","callback_token":"cb-token","instance_id":"",)"
            R"("mount_session_id":"s1"})");

  ContextInspection inspection;
  inspection.kind = InspectionKind::kOcr;
  inspection.status = InspectionStatus::kUnavailable;
  inspection.session_id = json::RawValue("7");
  EXPECT_EQ(serialize_context_inspection(inspection),
            R"({"kind":"ocr","status":"unavailable","rows":[],"message":null,"session_id":7,)"
            R"("controls_status":null,"controls":null,"controls_message":null,"ocr_status":null,)"
            R"("ocr_regions":null,"ocr_message":null})");
}

}  // namespace
}  // namespace vandrelle::records
