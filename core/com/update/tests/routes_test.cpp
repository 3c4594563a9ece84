#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/update/tests/update_fixture.hpp"
#include "core/com/update/update_routes.hpp"
#include "core/http/http_message.hpp"

namespace vandrelle::com::update {
namespace {

namespace fs = std::filesystem;

// The service must publish under the name the routes ask for, which the status test shows in
// package_name and package_url.
constexpr const char* kPackage = "Vandrelle-desktop-linux-x86_64.zip";

// Keeps the whole reply beside its status and body, so that a test can also read the headers.
struct Answer {
  std::uint16_t status;
  std::string body;
  http::HttpReply reply;
};

// Builds a request, runs the handler to its end on this thread and returns what it wrote. An empty
// content type leaves the header out.
Answer call(const http::Handler& handler, http::Method method, std::string body = {},
            std::string content_type = "application/json") {
  http::HttpRequest request;
  request.method = method;
  request.body = std::move(body);
  if (!content_type.empty()) request.headers.set("content-type", content_type);
  Answer answer{0, {}, {}};
  // The handler writes into the reply inside answer, so status and body can be copied out only
  // after it returns.
  http::RequestContext context{request, answer.reply, {}, {}};
  handler(context);
  answer.status = answer.reply.status;
  answer.body = answer.reply.body();
  return answer;
}

// An installation (the launch folder), the maker's keys, and the stand-in service publishing 2.38.0.
class UpdateRoutesTest : public ::testing::Test {
 public:
  // Also called by the table tests before each case, so it must restore everything a case may
  // change: the program, the key file, the published files, the service and the inputs. It does
  // not delete .update, so tests that need it gone remove it themselves.
  void SetUp() override {
    ::setenv("VANDRELLE_LAUNCH_CWD", root_.c_str(), 1);
    ::setenv("VANDRELLE_EMBEDDED_DESKTOP", "1", 1);
    ::unsetenv("VANDRELLE_PACKAGE_FLAVOR");
    testing::write_bytes(root_ / "Vandrelle", "#!/bin/sh\n");
    // Installs the public half alone. The line feed at the end is part of the fixture, and the key
    // must still be read.
    testing::write_bytes(root_ / "config/update_signing_key", keys_.public_base64() + "\n");
    publish("2.38.0", package_);
    stand_in_ = std::make_unique<testing::StandIn>(dir_ / "service");
    inputs_.program_version = "2.37.1";
    inputs_.service = stand_in_->service();
    inputs_.signing_key = root_ / "config/update_signing_key";
    // Does nothing, so that a handler asking the program to exit cannot end the test process.
    inputs_.exit_process = [] {};
  }
  // Replaces the manifest, its signature and the package together, so they agree until a test
  // changes one of them.
  void publish(const std::string& version, const std::string& package) {
    testing::ServiceFolder{dir_ / "service"}.publish(keys_, version, kPackage, package);
  }

  base::testing::TempDir dir_{"vandrelle-update-"};
  fs::path root_ = dir_ / "install";
  // The path is fixed to 2.38.0, so a test that publishes another version finds nothing here.
  fs::path folder_ = root_ / ".update/2.38.0";
  testing::KeyPair keys_ = testing::make_key_pair();
  // The 3 is the zip code for Unix, so the upper 16 bits are read as a mode and the program is
  // unpacked as an executable file.
  std::string package_ = testing::make_zip(
      {{"Vandrelle", "#!/bin/sh\necho new\n", std::pair<std::uint8_t, std::uint32_t>{3, 0100755u << 16}},
       {"resources/new.txt", "new", {}}});
  std::unique_ptr<testing::StandIn> stand_in_;
  UpdateRouteInputs inputs_;
};

TEST_F(UpdateRoutesTest, StatusReportsTheSignedVersion) {
  const auto answer = call(update_status_handler(inputs_), http::Method::get);
  EXPECT_EQ(answer.status, 200);
  // Compares the whole body, which also pins the order of the fields and the null error.
  EXPECT_EQ(answer.body, R"({"local_version":"2.37.1","remote_version":"2.38.0","update_available":true,)"
                         R"("package_name":"Vandrelle-desktop-linux-x86_64.zip","package_flavor":"desktop",)"
                         R"("package_kind":"standard","package_url":")" +
                             inputs_.service.download_url +
                             R"(/Vandrelle-desktop-linux-x86_64.zip","error":null})");
  // Publishing the running version itself leaves nothing newer, so the flag turns false.
  publish("2.37.1", package_);
  EXPECT_NE(call(update_status_handler(inputs_), http::Method::get).body.find(R"("update_available":false)"),
            std::string::npos);
}

// The status route answers 200 even when the check fails. The failure is in the error field, and a
// client must read that rather than the status code.
TEST_F(UpdateRoutesTest, StatusReportsFailuresInsideA200) {
  const struct {
    const char* label;
    // Takes the fixture as an argument because these lambdas capture nothing, and each changes the
    // state that SetUp has just built.
    std::function<void(UpdateRoutesTest&)> arrange;
    std::string error_start;
  } cases[] = {
      {"no key", [](UpdateRoutesTest& t) { fs::remove(t.root_ / "config/update_signing_key"); },
       "update signing key is missing or unusable: "},
      {"another key",
       [](UpdateRoutesTest& t) {
         // The service is untouched and its signature is still good for its own key; the installed
         // key is what no longer fits.
         testing::write_bytes(t.root_ / "config/update_signing_key",
                              testing::make_key_pair().public_base64());
       },
       "vandrelle_version.json signature does not verify"},
      {"service down", [](UpdateRoutesTest& t) { t.inputs_.service = testing::unreachable_service(); },
       "request failed: https://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    const auto answer = call(update_status_handler(inputs_), http::Method::get);
    EXPECT_EQ(answer.status, 200) << c.label;
    EXPECT_NE(answer.body.find(R"("remote_version":null,"update_available":false)"), std::string::npos)
        << c.label;
    // The opening quote belongs to the search text, so the error must begin with the expected
    // words and not merely contain them.
    EXPECT_NE(answer.body.find(R"("error":")" + c.error_start), std::string::npos)
        << c.label << ": " << answer.body;
  }
}

TEST_F(UpdateRoutesTest, DownloadStagesTheVerifiedPackage) {
  const auto answer = call(update_download_handler(inputs_), http::Method::post);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"status":"downloaded","version":"2.38.0","package_name":)"
            R"("Vandrelle-desktop-linux-x86_64.zip","package_flavor":"desktop","package_kind":"standard"})");
  // The archive is kept beside the unpacked files because apply checks it against the signed
  // digest again.
  EXPECT_EQ(testing::read_bytes(folder_ / "package.zip"), package_);
  EXPECT_EQ(testing::read_bytes(folder_ / "staging/Vandrelle"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(testing::read_bytes(folder_ / "staging/resources/new.txt"), "new");
  struct stat info {};
  ::stat((root_ / ".update").c_str(), &info);
  // The mask removes the file type and keeps the permission bits: the folder is open to its owner
  // alone.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // A second download of the same version starts from an empty folder...
  testing::write_bytes(folder_ / "staging/leftover", "x");
  ASSERT_EQ(call(update_download_handler(inputs_), http::Method::post).status, 200);
  EXPECT_FALSE(fs::exists(folder_ / "staging/leftover"));
  // ...unless a backup of the program an earlier apply replaced is still kept.
  testing::write_bytes(folder_ / "backup/Vandrelle", "old");
  const auto refused = call(update_download_handler(inputs_), http::Method::post);
  EXPECT_EQ(refused.status, 409);
  // Starting from an empty folder would delete the backup, which holds the replaced program, so
  // the route answers 409 and leaves it in place.
  EXPECT_TRUE(fs::exists(folder_ / "backup/Vandrelle"));
}

// The status tells the cause apart: 502 when the manifest cannot be fetched or verified, 400 when
// the version is not newer, 500 when the package itself is refused.
TEST_F(UpdateRoutesTest, DownloadRefusesWhatIsNotSignedOrNotNewer) {
  const struct {
    const char* label;
    std::function<void(UpdateRoutesTest&)> arrange;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {"package changed by one byte",
       [](UpdateRoutesTest& t) {
         std::string changed = t.package_;
         // Flipping one bit in the middle keeps the length, so a size check would not notice it.
         // The manifest and its signature stay valid, and the digest comparison has to refuse the
         // package.
         changed[changed.size() / 2] ^= 1;
         testing::write_bytes(t.dir_ / "service/download" / kPackage, changed);
       },
       500,
       R"({"error":"Failed to download update package: update package does not match the SHA-256 digest of vandrelle_version.json"})"},
      {"manifest signed by another key",
       [](UpdateRoutesTest& t) {
         // Signs the very same manifest text, so the signature is well formed and differs only in
         // its key.
         const auto other = testing::make_key_pair();
         testing::write_bytes(
             t.dir_ / "service/vandrelle_version.json.sig",
             testing::sign(other, testing::read_bytes(t.dir_ / "service/vandrelle_version.json")));
       },
       502,
       R"({"error":"Failed to fetch update manifest: vandrelle_version.json signature does not verify"})"},
      {"no key", [](UpdateRoutesTest& t) { fs::remove(t.root_ / "config/update_signing_key"); }, 502, ""},
      {"same version", [](UpdateRoutesTest& t) { t.publish("2.37.1", t.package_); }, 400,
       R"({"error":"Vandrelle is already up to date"})"},
      {"pre-release of the running version", [](UpdateRoutesTest& t) { t.publish("2.37.1-rc1", t.package_); },
       400, R"({"error":"Vandrelle is already up to date"})"},
      {"empty package", [](UpdateRoutesTest& t) { t.publish("2.38.0", testing::empty_zip()); }, 500,
       R"({"error":"Failed to download update package: update package does not contain any top-level entries"})"},
      {"package with a link",
       [](UpdateRoutesTest& t) {
         // The digest and signature match this package, so the refusal comes from the unpacking
         // rules: a signed package must still hold plain files and folders.
         t.publish(
             "2.38.0",
             testing::make_zip({{"lib", "/etc", std::pair<std::uint8_t, std::uint32_t>{3, 0120777u << 16}}}));
       },
       500,
       R"({"error":"Failed to download update package: zip entry is neither a file nor a folder: lib"})"},
  };
  for (const auto& c : cases) {
    SetUp();
    // Without this, files from an earlier case could stand in the staging folder and spoil the
    // check at the end of the loop.
    fs::remove_all(root_ / ".update");
    c.arrange(*this);
    const auto answer = call(update_download_handler(inputs_), http::Method::post);
    EXPECT_EQ(answer.status, c.status) << c.label << ": " << answer.body;
    // An empty expected body skips the comparison and leaves the status as the check.
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.label;
    }
    // Nothing unpacked: no staged program, in any case.
    EXPECT_FALSE(fs::exists(folder_ / "staging/Vandrelle")) << c.label;
  }
}

// The route passes the package on from the service, and it has to check the digest before it
// answers, because a status cannot be changed once bytes have gone out.
TEST_F(UpdateRoutesTest, PackageRouteHandsOutOnlyTheSignedPackage) {
  const auto answer = call(update_package_handler(inputs_), http::Method::get);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, package_);
  EXPECT_EQ(answer.reply.headers.get("content-type"), "application/octet-stream");
  EXPECT_EQ(answer.reply.headers.get("cache-control"), "no-store");
  EXPECT_EQ(answer.reply.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(answer.reply.headers.get("content-disposition"),
            "attachment; filename=\"Vandrelle-desktop-linux-x86_64.zip\"");
  // One byte is added behind the published manifest, so the served file no longer matches its
  // digest.
  testing::write_bytes(dir_ / "service/download" / kPackage, package_ + "x");
  const auto changed = call(update_package_handler(inputs_), http::Method::get);
  EXPECT_EQ(changed.status, 502);
  EXPECT_NE(changed.body.find("Failed to fetch update package: update package does not match"),
            std::string::npos);
  // Only the copy in inputs_ changes. The handler built in the next statement picks it up.
  inputs_.service = testing::unreachable_service();
  EXPECT_NE(call(update_package_handler(inputs_), http::Method::get)
                .body.find("Failed to fetch update package: request failed: "),
            std::string::npos);
}

// Each case must be refused before the apply script is written. The version may come from the
// request body or be left out; with an empty body the staged 2.38.0 is still found.
TEST_F(UpdateRoutesTest, ApplyRefusals) {
  const struct {
    const char* label;
    std::function<void(UpdateRoutesTest&)> arrange;
    // The request body to send; the expected answer is in reply.
    std::string body;
    std::uint16_t status;
    std::string reply;
  } cases[] = {
      {"not downloaded", [](UpdateRoutesTest&) {}, "", 400,
       R"({"error":"Update package is not downloaded yet, please download it first"})"},
      {"climbing version", [](UpdateRoutesTest&) {}, R"({"version": "../x"})", 400,
       R"({"error":"Update package is not downloaded yet, please download it first"})"},
      {"older version", [](UpdateRoutesTest&) {}, R"({"version": " 2.30.0 "})", 400,
       R"({"error":"Update 2.30.0 is older than the running version 2.37.1"})"},
      {"empty staging", [](UpdateRoutesTest& t) { fs::create_directories(t.folder_ / "staging"); }, "", 400,
       R"({"error":"Update staging directory is empty"})"},
      {"package changed after the download",
       [](UpdateRoutesTest& t) {
         // A failing ASSERT here returns from the lambda alone, so the case would still go on to
         // the apply call.
         ASSERT_EQ(call(update_download_handler(t.inputs_), http::Method::post).status, 200);
         // The staged files are untouched. Apply must notice the changed archive by comparing it
         // with the signed digest again.
         testing::write_bytes(t.folder_ / "package.zip", t.package_ + "x");
       },
       R"({"version": "2.38.0"})", 500,
       R"({"error":"Failed to verify the downloaded update package: update package does not match the SHA-256 digest of vandrelle_version.json"})"},
      {"key removed after the download",
       [](UpdateRoutesTest& t) {
         ASSERT_EQ(call(update_download_handler(t.inputs_), http::Method::post).status, 200);
         // The signature is checked again at apply time, so a key that was present for the
         // download is not enough.
         fs::remove(t.root_ / "config/update_signing_key");
       },
       R"({"version": "2.38.0"})", 500, ""},
      {"apply already running",
       [](UpdateRoutesTest& t) {
         ASSERT_EQ(call(update_download_handler(t.inputs_), http::Method::post).status, 200);
         // An empty file will do: the lock counts by being there, not by its content.
         testing::write_bytes(t.folder_ / "apply.lock", "");
       },
       "", 409, R"({"error":"An update is already being applied"})"},
      {"no program to restart",
       [](UpdateRoutesTest& t) {
         ASSERT_EQ(call(update_download_handler(t.inputs_), http::Method::post).status, 200);
         // The staged copy still has the program, but the restart target is looked up in the
         // installation folder before anything is replaced.
         fs::remove(t.root_ / "Vandrelle");
       },
       "", 500, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    fs::remove_all(root_ / ".update");
    c.arrange(*this);
    const auto answer = call(update_apply_handler(inputs_), http::Method::post, c.body);
    EXPECT_EQ(answer.status, c.status) << c.label << ": " << answer.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(answer.body, c.reply) << c.label;
    }
    // No script on disk means that nothing was prepared that could replace the program.
    EXPECT_FALSE(fs::exists(folder_ / "apply_update.sh")) << c.label;
  }
}

// While one download waits on a silent service, a second download and an apply are refused.
TEST_F(UpdateRoutesTest, OneDownloadOrApplyAtATime) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string origin = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  UpdateRouteInputs silent = inputs_;
  silent.service.manifest_url = origin + "/vandrelle_version.json";
  // Must be clearly longer than the pause below, so that the first download is still waiting when
  // the others arrive.
  silent.service.manifest_timeout = std::chrono::seconds(3);
  // Written by the thread and read only after join, so it needs no lock.
  std::uint16_t first = 0;
  // The thread refers to silent and first in this scope, so it has to be joined before they go
  // away. No ASSERT may stand between here and the join: an early return would destroy a running
  // std::thread and terminate the process.
  std::thread waiting([&] { first = call(update_download_handler(silent), http::Method::post).status; });
  // Gives the thread time to start and enter the download. The 500 ms are part of the 3 second
  // wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // This service would answer, so the 409 comes from the running download. The handler is a new
  // object with other inputs, which shows that the exclusion reaches beyond a single handler.
  const auto second = call(update_download_handler(inputs_), http::Method::post);
  const auto apply = call(update_apply_handler(inputs_), http::Method::post, R"({"version":"2.38.0"})");
  // Joined before the socket closes, so the first download runs into its time-out instead of a
  // closed connection.
  waiting.join();
  ::close(fd);
  EXPECT_EQ(first, 502);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"An update is already being downloaded or applied"})");
  EXPECT_EQ(apply.status, 409);
  // Once the first has ended, the next download runs.
  EXPECT_EQ(call(update_download_handler(inputs_), http::Method::post).status, 200);
}

}  // namespace
}  // namespace vandrelle::com::update
