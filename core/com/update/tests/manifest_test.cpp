#include "core/com/update/manifest.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/update/tests/update_fixture.hpp"

namespace vandrelle::com::update {
namespace {

namespace fs = std::filesystem;

// A table of texts, each signed on the spot, so that a refusal comes from the content unless the
// case asks for the other key.
TEST(ManifestTest, ReadsOnlySignedManifests) {
  const auto keys = testing::make_key_pair();
  const auto other = testing::make_key_pair();
  // 64 hex digits are the 32 bytes of a SHA-256 digest. The "short digest" case has three digits
  // and fails the format check although its version is good.
  const std::string digest(64, 'a');
  struct Case {
    const char* label;
    std::string text;
    // Signs with the second key pair while the check still uses the first public key.
    bool other_key;
    std::string version;  // empty: fails
    std::string error;
  };
  // The surrounding spaces of a version are trimmed before the empty check: "  2.38.0 " reads as
  // 2.38.0, and three spaces count as no version at all. A wrong type, a repeated key or text
  // after the object is a format error instead.
  const std::vector<Case> cases = {
      {"plain", R"({"version": "2.38.0", "sha256": {"p.zip": ")" + digest + R"("}, "notes": [1]})", false,
       "2.38.0", ""},
      {"spaces", R"({"version": "  2.38.0 "})", false, "2.38.0", ""},
      {"array form", R"(["2.38.0"])", false, "2.38.0", ""},
      {"signed by another key", R"({"version": "2.38.0"})", true, "",
       "vandrelle_version.json signature does not verify"},
      {"empty version", R"({"version": ""})", false, "", "vandrelle_version.json does not contain a version"},
      {"spaces only", R"({"version": "   "})", false, "",
       "vandrelle_version.json does not contain a version"},
      {"no version", R"({"name": "x"})", false, "", "invalid vandrelle_version.json format"},
      {"number", R"({"version": 2})", false, "", "invalid vandrelle_version.json format"},
      {"twice", R"({"version": "2.38.0", "version": "2.39.0"})", false, "",
       "invalid vandrelle_version.json format"},
      {"trailing text", R"({"version": "2.38.0"} x)", false, "", "invalid vandrelle_version.json format"},
      {"climbs", R"({"version": "2.38/../x"})", false, "", "invalid vandrelle_version.json format"},
      {"dot dot", R"({"version": ".."})", false, "", "invalid vandrelle_version.json format"},
      {"not a version", R"({"version": "latest"})", false, "", "invalid vandrelle_version.json format"},
      {"short digest", R"({"version": "2.38.0", "sha256": {"p.zip": "abc"}})", false, "",
       "invalid vandrelle_version.json format"},
  };
  for (const auto& c : cases) {
    const auto read =
        read_signed_manifest(c.text, testing::sign(c.other_key ? other : keys, c.text), keys.public_key);
    // An empty expected version marks a refusal, so a case cannot expect success with an empty
    // version.
    if (c.version.empty()) {
      ASSERT_FALSE(read) << c.label;
      EXPECT_EQ(read.error().message, c.error) << c.label;
    } else {
      ASSERT_TRUE(read) << c.label << ": " << read.error().message;
      EXPECT_EQ(read->version, c.version) << c.label;
    }
  }
  const std::string text = R"({"version": "2.38.0"})";
  // The added space leaves the JSON valid, so the refusal can come only from the signature, which
  // covers the exact bytes.
  EXPECT_FALSE(read_signed_manifest(text + " ", testing::sign(keys, text), keys.public_key))
      << "one byte added";
  // A signature that cannot be decoded must come back as an error, not as an exception.
  EXPECT_FALSE(read_signed_manifest(text, "not base64!", keys.public_key));
}

TEST(ManifestTest, FetchesOverVerifiedHttpsOnly) {
  base::testing::TempDir dir("vandrelle-update-");
  const auto keys = testing::make_key_pair();
  testing::ServiceFolder{dir / "service"}.publish(keys, "2.38.0", "p.zip", "package");
  testing::StandIn trusted(dir / "service");
  const auto fetched = fetch_update_manifest(trusted.service(), keys.public_key);
  ASSERT_TRUE(fetched) << fetched.error().message << " " << fetched.error().reason;
  EXPECT_EQ(fetched->version, "2.38.0");
  // The expected digest is computed here from the published bytes, independent of the manifest.
  EXPECT_EQ(*package_digest(*fetched, "p.zip"), testing::sha256_hex("package"));
  EXPECT_EQ(package_digest(*fetched, "q.zip").error().message,
            "vandrelle_version.json names no SHA-256 digest for q.zip");

  // The same files behind a certificate that no trusted CA signed.
  testing::StandIn untrusted(dir / "service", /*trusted=*/false);
  const auto refused = fetch_update_manifest(untrusted.service(), keys.public_key);
  ASSERT_FALSE(refused);
  // Compares the start alone, because the value after ?ts= and the reason behind it vary.
  EXPECT_TRUE(
      refused.error().message.starts_with("request failed: " + untrusted.service().manifest_url + "?ts="))
      << refused.error().message;

  const auto down = fetch_update_manifest(testing::unreachable_service(), keys.public_key);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("request failed: https://127.0.0.1:")) << down.error().message;

  // The signature goes first, while the manifest is still served, so this error belongs to the
  // signature request.
  fs::remove(dir / "service/vandrelle_version.json.sig");
  const auto unsigned_manifest = fetch_update_manifest(trusted.service(), keys.public_key);
  ASSERT_FALSE(unsigned_manifest);
  EXPECT_TRUE(unsigned_manifest.error().message.starts_with("signature request returned error: "))
      << unsigned_manifest.error().message;
  fs::remove(dir / "service/vandrelle_version.json");
  // Both files are gone now, and the error names the manifest: it is requested before its
  // signature.
  EXPECT_TRUE(fetch_update_manifest(trusted.service(), keys.public_key)
                  .error()
                  .message.starts_with("manifest request returned error: " + trusted.service().manifest_url +
                                       "?ts="));
}

// A service that takes the connection and never answers ends in the total time-out.
TEST(ManifestTest, SilentServiceTimesOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one, and getsockname reads it back for the
  // URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections for a listening socket without accept, so the client connects
  // and then waits for a TLS answer that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string origin = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  UpdateService service{origin + "/vandrelle_version.json", origin + "/download", ""};
  service.manifest_timeout = std::chrono::seconds(2);
  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch_update_manifest(service, testing::make_key_pair().public_key);
  ::close(fd);
  // The socket is closed before this check because a failing ASSERT leaves the test at once.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("request failed: ")) << result.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));  // liveness only
}

}  // namespace
}  // namespace vandrelle::com::update
