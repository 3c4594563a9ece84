/*
 * Checks how the environment and the launch folder decide an update's package name, address and
 * install root, and which signing key files are accepted. Both tests work on real files in a
 * temporary folder. The first also changes environment variables of the whole process and does not
 * restore them.
 */
#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "core/com/update/tests/update_fixture.hpp"
#include "core/com/update/update_context.hpp"

namespace vandrelle::com::update {
namespace {

namespace fs = std::filesystem;

// Null removes the variable while "" sets it to empty, a difference the second case of the table
// depends on.
void set_or_clear(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

TEST(UpdateContextTest, FlavorKindAndPackageName) {
  base::testing::TempDir dir("vandrelle-update-");
  const UpdateService service{"https://u.test/vandrelle_version.json", "https://u.test/download", ""};
  struct Case {
    const char* flavor;
    const char* embedded;
    std::string_view expect;
  };
  // A flavor counts after trimming and without regard to case. If it is unset or unknown, the
  // embedded variable decides by being set at all, even to "": "laptop" gives desktop with it and
  // server without.
  const Case cases[] = {
      {nullptr, nullptr, "server"},    {nullptr, "", "desktop"},   {" Server\t", "1", "server"},
      {"DESKTOP", nullptr, "desktop"}, {"laptop", "1", "desktop"}, {"laptop", nullptr, "server"},
  };
  ::setenv("VANDRELLE_LAUNCH_CWD", dir.path().c_str(), 1);
  for (const auto& c : cases) {
    set_or_clear("VANDRELLE_PACKAGE_FLAVOR", c.flavor);
    set_or_clear("VANDRELLE_EMBEDDED_DESKTOP", c.embedded);
    const auto context = update_package_name(service);
    EXPECT_EQ(flavor_text(context.flavor), c.expect) << (c.flavor ? c.flavor : "(unset)");
    EXPECT_EQ(context.install_root, dir.path());
  }
  ::setenv("VANDRELLE_EMBEDDED_DESKTOP", "1", 1);
  ::unsetenv("VANDRELLE_PACKAGE_FLAVOR");
  // A folder named like the AppImage is not one.
  fs::create_directories(dir / "Vandrelle.AppImage");
  EXPECT_EQ(update_package_name(service).package_name, "Vandrelle-desktop-linux-x86_64.zip");
  fs::remove(dir / "Vandrelle.AppImage");
  // Three letters are enough: a regular file of that name selects the AppImage package, whatever
  // it contains.
  testing::write_bytes(dir / "Vandrelle.AppImage", "elf");
  const auto appimage = update_package_name(service);
  EXPECT_EQ(appimage.kind, PackageKind::appimage);
  EXPECT_EQ(appimage.package_url, "https://u.test/download/Vandrelle-desktop-linux-x86_64-appimage.zip");
  // A launch folder that is a file, or missing, gives way to the current folder.
  ::setenv("VANDRELLE_LAUNCH_CWD", (dir / "Vandrelle.AppImage").c_str(), 1);
  EXPECT_EQ(update_package_name(service).install_root, fs::current_path());
  ::setenv("VANDRELLE_LAUNCH_CWD", (dir / "missing").c_str(), 1);
  EXPECT_EQ(update_package_name(service).install_root, fs::current_path());
}

TEST(UpdateContextTest, SigningKeyMustBeRootsAsRoot) {
  base::testing::TempDir dir("vandrelle-update-");
  const fs::path key = dir / "update_signing_key";
  const auto keys = testing::make_key_pair();
  // The spaces and the line feed around the key show that outer white space is tolerated.
  testing::write_bytes(key, "  " + keys.public_base64() + "\n");
  ::chmod(key.c_str(), 0644);
  ASSERT_TRUE(load_signing_key(key));
  EXPECT_EQ(*load_signing_key(key), keys.public_key);
  EXPECT_FALSE(load_signing_key(dir / "missing"));
  // Well-formed base64, but four characters decode to only three bytes, too few for a 32-byte
  // Ed25519 public key.
  testing::write_bytes(dir / "short", "AAAA\n");
  EXPECT_FALSE(load_signing_key(dir / "short"));
  // The checks above run for any user; those below need root, also because chown to another user
  // does.
  if (::geteuid() != 0) GTEST_SKIP() << "the ownership rule applies to a root daemon";
  ::chmod(key.c_str(), 0664);
  EXPECT_FALSE(load_signing_key(key)) << "group may write it";
  ::chmod(key.c_str(), 0644);
  // The mode is back to 0644 by now, so the foreign owner is the only reason left for a refusal.
  ASSERT_EQ(::chown(key.c_str(), 4000123, 4000123), 0);
  const auto foreign = load_signing_key(key);
  ASSERT_FALSE(foreign) << "another user owns it";
  EXPECT_EQ(foreign.error().message, "update signing key is missing or unusable: " + key.string() +
                                         " (no update is checked, downloaded or applied without it)");
}

}  // namespace
}  // namespace vandrelle::com::update
