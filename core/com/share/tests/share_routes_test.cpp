// The share settings routes on a real settings folder: every refusal leaves the file as it was,
// a saved change keeps stored passwords without ever showing them, and the file stays owner-only.
#include "core/com/share/share_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/settings_records/password_rule.hpp"

namespace vandrelle::com::share {
namespace {

using settings_records::ShareConfig;

// Passwords are hashed in the setup of every test and again by the updates, so the cost is kept
// low for speed.
constexpr settings_records::PasswordHashCost kFastCost{1, 8192};

// GoogleTest builds a new fixture for each test, so every test starts with its own folders and
// settings file, and a change saved by one cannot reach another.
class ShareRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShareConfig config;
    // Differs from the default "/share", so a test can tell a value read from the file from a
    // default.
    config.base_path = "/dav";
    auto hashed = settings_records::hash_share_password("one", kFastCost);
    // A fatal failure here ends the setup and GoogleTest skips the test body, so the dereference
    // below needs a value.
    ASSERT_TRUE(hashed.has_value());
    // Kept so that the update test can check that the stored text is carried over unchanged.
    u1_verifier_ = *hashed;
    // One user has a hashed password and the other a clear one, the two forms a settings file may
    // hold.
    config.users = {{"u1", u1_verifier_, {{"docs", "/srv/docs", false}}},
                    {"u2", "old-clear", {{"pub", "/srv/pub", true}}}};
    // The folder has to exist before the file is written into it.
    std::filesystem::create_directories(dir_.path() / "config");
    ASSERT_TRUE(base::write_file_atomic(file(), settings_records::write_share_config(config)).has_value());
    inputs_.root = dir_.path();
    // Stands in for the login-token check. The lookup is in lower case while call() adds
    // "Authorization", so it relies on header names being matched without regard to case.
    inputs_.check_token = [](const http::HttpRequest& r) {
      return r.headers.get("authorization") == "good-token";
    };
    // Compares exactly, so a password sent with spaces around it passes only if the handler trims
    // it first.
    inputs_.verify_password = [](std::string_view p) { return p == "acct-pass"; };
    inputs_.hash_cost = kFastCost;
    // The same folder as the root above, so the settings file itself lies where no share may.
    inputs_.work_folder = platform::WorkFolder(dir_.path());
  }
  std::filesystem::path file() const { return dir_.path() / "config" / "share_config.json"; }
  // A missing or unreadable file reads as empty text, which differs from the text written by the
  // setup, so a lost file fails the comparison as well.
  std::string text() const { return base::read_file(file()).value_or(""); }

  // Runs the handler directly, without router or login hoop, so a 401 comes from the handler's own
  // check. The method is POST for the read handler too, as no route is matched here. An empty type
  // leaves the Content-Type header out.
  http::HttpReply call(const http::Handler& handler, std::string body, std::string token = "good-token",
                       std::string type = "application/json") {
    http::HttpRequest request;
    request.method = http::Method::post;
    request.headers.add("Authorization", std::move(token));
    if (!type.empty()) request.headers.add("Content-Type", std::move(type));
    request.body = std::move(body);
    http::HttpReply reply;
    // The handler writes its answer into the local reply through this context, so it has to be
    // finished when it returns.
    http::RequestContext context{request, reply, {}, {}};
    handler(context);
    return reply;
  }

  base::testing::TempDir dir_;  // the working folder, with "config" in it
  // A place for the symbolic link whose own path is outside the working folder while its target is
  // inside.
  base::testing::TempDir elsewhere_;
  ShareRouteInputs inputs_;
  std::string u1_verifier_;
};

TEST_F(ShareRoutesTest, ReadRouteShowsWhetherAPasswordIsSetButNeverTheVerifier) {
  const auto handler = get_share_config_handler(inputs_);
  EXPECT_EQ(call(handler, "", "bad-token").status, 401);
  const http::HttpReply reply = call(handler, "");
  // The whole body is compared, so a verifier or clear password added to the answer would fail the
  // test. Both stored forms are reported as set.
  EXPECT_EQ(
      reply.body(),
      R"({"enabled":false,"base_path":"/dav","users":[)"
      R"({"username":"u1","password_set":true,"shares":[{"name":"docs","root":"/srv/docs","read_only":false}]},)"
      R"({"username":"u2","password_set":true,"shares":[{"name":"pub","root":"/srv/pub","read_only":true}]}]})");
  // The same handler is called again after the file is gone: it reads the file on every call, and
  // a missing one gives the defaults instead of an error.
  std::filesystem::remove(file());
  EXPECT_EQ(call(handler, "").body(), R"({"enabled":false,"base_path":"/share","users":[]})");
}

TEST_F(ShareRoutesTest, EveryRefusalLeavesTheFileUnchanged) {
  const auto handler = update_share_config_handler(inputs_);
  // Taken once and compared after every case, so a write by any refused request shows up.
  const std::string before = text();
  const std::string ok_user = R"({"username":"u1","shares":[]})";
  // Everything in this body is valid except possibly the folder, so a refusal can be put down to
  // the root alone. The path is pasted in without JSON escaping and must hold no quote or
  // backslash.
  const auto share_at = [](const std::filesystem::path& root) {
    return R"({"current_password":"acct-pass","enabled":true,"users":[{"username":"u1",)"
           R"("shares":[{"name":"a","root":")" +
           root.string() + R"("}]}]})";
  };
  // Comparing path text would let this link through; the refusal needs the link resolved to its
  // target.
  std::filesystem::create_directory_symlink(dir_.path() / "config", elsewhere_.path() / "into-config");
  // Several cases pin order or trimming. " u1 " duplicates "u1", so names are compared trimmed. "
  // seven-7 " has nine characters but seven once trimmed, and is too short. A blank name with a
  // blank root reports the name. The listed "u1" may omit its password because one is stored,
  // while the new "u9" may not. "x..y" shows that two dots are refused anywhere in a share name,
  // not only as the whole name.
  struct Case {
    const char* label;
    std::string body;
    std::string token;
    std::string type;
    std::uint16_t status;
    std::string error;
  } cases[] = {
      {"not JSON", "{", "good-token", "application/json", 400, "Invalid request"},
      {"wrong content type", R"({"current_password":"acct-pass","enabled":true})", "good-token", "text/plain",
       400, "Invalid request"},
      {"no enabled", R"({"current_password":"acct-pass"})", "good-token", "application/json", 400,
       "Invalid request"},
      {"blank password", R"({"current_password":"  ","enabled":true})", "good-token", "application/json", 400,
       "Current password is required"},
      {"wrong password", R"({"current_password":"nope","enabled":true})", "good-token", "application/json",
       401, "Unauthorized access"},
      {"no login", R"({"current_password":"acct-pass","enabled":true})", "bad-token", "application/json", 401,
       "Unauthorized access"},
      {"blank user", R"({"current_password":"acct-pass","enabled":true,"users":[{"username":" "}]})",
       "good-token", "application/json", 400, "Username is required"},
      {"duplicate user",
       R"({"current_password":"acct-pass","enabled":true,"users":[)" + ok_user + R"(,{"username":" u1 "}]})",
       "good-token", "application/json", 400, "Duplicate username"},
      {"new user without password",
       R"({"current_password":"acct-pass","enabled":true,"users":[{"username":"u9"}]})", "good-token",
       "application/json", 400, "Password is required for new user"},
      {"slash in share name",
       R"({"current_password":"acct-pass","enabled":true,"users":[{"username":"u1",)"
       R"("shares":[{"name":"a/b","root":"/x"}]}]})",
       "good-token", "application/json", 400, "Invalid share name"},
      {"backslash in share name",
       R"({"current_password":"acct-pass","enabled":true,"users":[{"username":"u1",)"
       R"("shares":[{"name":"a\\b","root":"/x"}]}]})",
       "good-token", "application/json", 400, "Invalid share name"},
      {"dots in share name",
       R"({"current_password":"acct-pass","enabled":true,"users":[{"username":"u1",)"
       R"("shares":[{"name":"x..y","root":"/x"}]}]})",
       "good-token", "application/json", 400, "Invalid share name"},
      {"name checked before root",
       R"({"current_password":"acct-pass","enabled":true,"users":[{"username":"u1",)"
       R"("shares":[{"name":" ","root":" "}]}]})",
       "good-token", "application/json", 400, "Invalid share name"},
      {"blank root",
       R"({"current_password":"acct-pass","enabled":true,"users":[{"username":"u1",)"
       R"("shares":[{"name":"a","root":" "}]}]})",
       "good-token", "application/json", 400, "Share root is required"},
      {"duplicate share",
       R"({"current_password":"acct-pass","enabled":true,"users":[{"username":"u1",)"
       R"("shares":[{"name":"a","root":"/x"},{"name":"a","root":"/y"}]}]})",
       "good-token", "application/json", 400, "Duplicate share name"},
      {"short password",
       R"({"current_password":"acct-pass","enabled":true,"users":[{"username":"u9","password":" seven-7 "}]})",
       "good-token", "application/json", 400, std::string(settings_records::kShortPasswordText)},
      {"the working folder", share_at(dir_.path()), "good-token", "application/json", 400,
       std::string(kShareRootInWorkFolder)},
      {"its settings", share_at(dir_.path() / "config"), "good-token", "application/json", 400,
       std::string(kShareRootInWorkFolder)},
      {"a link into its settings", share_at(elsewhere_.path() / "into-config"), "good-token",
       "application/json", 400, std::string(kShareRootInWorkFolder)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const http::HttpReply reply = call(handler, c.body, c.token, c.type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body(), R"({"error":")" + c.error + R"("})");
    // Compares the full text, so even rewriting the same settings in another layout would count as
    // a change.
    EXPECT_EQ(text(), before);
  }
}

TEST_F(ShareRoutesTest, AnUpdateKeepsStoredPasswordsHashesNewOnesAndAsksForARestart) {
  const auto handler = update_share_config_handler(inputs_);
  // One request covers the three password paths: "u1" sends an empty one and "u2" none, which both
  // keep the stored password, and "u3" is new and sends its own. The account password has spaces
  // around it and must still be accepted.
  const http::HttpReply reply = call(
      handler,
      R"({"current_password":" acct-pass ","enabled":true,"base_path":"webdav/","users":[)"
      R"({"username":"u1","password":"","shares":[{"name":"Mes Données","root":" /srv/m ","read_only":true}]},)"
      R"({"username":"u2"},{"username":"u3","password":" three-3-3 "}]})");
  ASSERT_EQ(reply.status, 200) << reply.body();
  EXPECT_EQ(reply.body(), R"({"success":true,"restart_required":true})");
  // Loaded from disk again, so the checks below see what a restarted daemon would read.
  auto saved = settings_records::load_share_config(dir_.path());
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->enabled);
  // The sent "webdav/" is normalised: a leading slash is added and the trailing one removed.
  EXPECT_EQ(saved->base_path, "/webdav");
  ASSERT_EQ(saved->users.size(), 3u);
  // Equal text means the verifier was kept as it was, not hashed a second time, which would lock
  // the user out.
  EXPECT_EQ(saved->users[0].password, u1_verifier_);
  // The sent list replaces the stored one, so "docs" is gone; the root loses its surrounding
  // spaces.
  EXPECT_EQ(saved->users[0].shares,
            (std::vector<settings_records::ShareItem>{{"Mes Données", "/srv/m", true}}));
  // The clear value of the older file is stored as its verifier; the new password is trimmed.
  EXPECT_TRUE(settings_records::is_share_password_hash(saved->users[1].password));
  EXPECT_TRUE(settings_records::verify_share_password(saved->users[1].password, "old-clear"));
  EXPECT_TRUE(settings_records::verify_share_password(saved->users[2].password, "three-3-3"));
  // Searches for the start of the new password, so it would be found in clear whether trimmed or
  // not.
  EXPECT_EQ(text().find("three"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without "base_path" the saved one stays; without "users" there are none.
  ASSERT_EQ(call(handler, R"({"current_password":"acct-pass","enabled":false})").status, 200);
  saved = settings_records::load_share_config(dir_.path());
  // This is the value saved by the first update, not the "/dav" of the setup, so the second update
  // worked from the current file.
  EXPECT_EQ(saved->base_path, "/webdav");
  // Leaving "users" out removes all three saved users, unlike "base_path", whose absence keeps the
  // old value.
  EXPECT_TRUE(saved->users.empty());
}

// The test is on leading segments only. It decides who handles a request, not whether the path is
// acceptable.
TEST(SharePathTest, TellsWhichRequestsBelongToTheShare) {
  EXPECT_TRUE(is_share_path("/share", "/share"));
  EXPECT_TRUE(is_share_path("/share/docs/a", "/share"));
  // "%73" is "s", so segments are decoded before they are compared; the ".." is not resolved and
  // the path still counts as the share's.
  EXPECT_TRUE(is_share_path("/%73hare/docs/../x", "/share"));  // refused later by the handler
  EXPECT_TRUE(is_share_path("/my/dav/x", "/my/dav"));
  EXPECT_FALSE(is_share_path("/sharex", "/share"));
  EXPECT_FALSE(is_share_path("/api/share_config", "/share"));
  // With a base path of two segments both have to match.
  EXPECT_FALSE(is_share_path("/my/x", "/my/dav"));
}

}  // namespace
}  // namespace vandrelle::com::share
