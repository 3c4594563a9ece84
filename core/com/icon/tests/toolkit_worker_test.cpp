// The toolkit thread against a real GTK on a virtual display (this binary runs under xvfb-run): an
// icon theme of solid colours written by the test and selected through GTK's settings file, so
// every icon is checked by the colour of its pixels.
#include "core/com/icon/toolkit_worker.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "core/com/icon/icon_images.hpp"
#include "core/com/icon/icon_lookup.hpp"
#include "core/com/icon/png_codec.hpp"
#include "core/com/icon/tests/on_toolkit.hpp"
#include "core/platform/daemon_environment.hpp"

namespace vandrelle::com::icon {
namespace {

namespace fs = std::filesystem;

fs::path g_home;

void write_png(const fs::path& path, std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px,
               bool rgb) {
  fs::create_directories(path.parent_path());
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = rgb ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr));
}

void solid_png(const fs::path& path, std::uint32_t side, std::array<std::uint8_t, 3> rgb,
               bool three_channels) {
  std::vector<std::uint8_t> px;
  for (std::uint32_t i = 0; i < side * side; ++i) {
    px.insert(px.end(), rgb.begin(), rgb.end());
    if (!three_channels) px.push_back(255);
  }
  write_png(path, side, side, std::move(px), three_channels);
}

// Written before GTK starts: the theme and the settings file that selects it.
void write_fixture() {
  g_home = fs::temp_directory_path() / ("vandrelle-gtk-" + std::to_string(::getpid()));
  const fs::path theme = g_home / "data" / "icons" / "vtest";
  fs::create_directories(theme);
  std::ofstream(theme / "index.theme") << "[Icon Theme]\nName=vtest\nInherits=hicolor\n"
                                          "Directories=30x30/mimetypes,30x30/places,30x30/apps\n\n"
                                          "[30x30/mimetypes]\nSize=30\nType=Fixed\n\n"
                                          "[30x30/places]\nSize=30\nType=Fixed\n\n"
                                          "[30x30/apps]\nSize=30\nType=Fixed\n";
  solid_png(theme / "30x30/mimetypes/text-plain.png", 30, {220, 20, 20}, false);
  // Three channels and 30 pixels per row: 90 bytes padded to a stride of 92.
  // GLib names a folder's icon "inode-directory" first; GTK's built-in fallback theme has one, so
  // this theme must too.
  solid_png(theme / "30x30/places/folder.png", 30, {20, 200, 20}, true);
  solid_png(theme / "30x30/mimetypes/inode-directory.png", 30, {20, 200, 20}, true);
  solid_png(theme / "30x30/apps/editor-app.png", 30, {20, 20, 220}, false);
  fs::create_directories(g_home / "config" / "gtk-3.0");
  std::ofstream(g_home / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-icon-theme-name=vtest\n";
  ::setenv("XDG_DATA_HOME", (g_home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_home / "config").c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);

  const fs::path apps = g_home / "apps";
  fs::create_directories(apps);
  std::ofstream(apps / "editor.desktop")
      << "[Desktop Entry]\nType=Application\nName=Editor\nIcon=editor-app\n";
  solid_png(g_home / "art" / "big.png", 256, {200, 0, 200}, false);
  std::ofstream(apps / "absolute.DESKTOP")
      << "[Desktop Entry]\nName=Abs\nIcon=" << (g_home / "art" / "big.png").string() << "\n";
  std::ofstream(apps / "notimage.desktop")
      << "[Desktop Entry]\nIcon=" << (apps / "editor.desktop").string() << "\n";
  std::ofstream(apps / "sibling.desktop") << "[Desktop Entry]\nIcon=sibling-art\n";
  std::ofstream(apps / "sibling-art.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="#00c8c8"/></svg>)";
  std::ofstream(apps / "nogroup.desktop") << "[Other]\nIcon=editor-app\n";
  std::ofstream(g_home / "notes.txt") << "plain text\n";
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<std::uint8_t, 4> centre() const {
    const std::size_t i = (std::size_t{height / 2} * width + width / 2) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

Decoded decode(const IconOutcome& outcome) {
  Decoded d;
  const auto* image = std::get_if<IconImage>(&outcome);
  if (!image) return d;
  const auto bytes = base::base64_decode_canonical(image->data);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!bytes || !png_image_begin_read_from_memory(&img, bytes->data(), bytes->size())) return d;
  img.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr);
  d.width = img.width;
  d.height = img.height;
  return d;
}

using toolkit_testing::on_toolkit;

using Rgba = std::array<std::uint8_t, 4>;

TEST(ToolkitWorkerTest, ThemeIconsByContentTypeAndDesktopEntries) {
  struct Case {
    const char* what;
    fs::path path;
    std::uint32_t size;
    Rgba colour;
    std::uint32_t side;
  } cases[] = {
      {"text file: the theme's text-plain", g_home / "notes.txt", 30, {220, 20, 20, 255}, 30},
      {"folder: a 3-channel theme icon with padded rows", g_home / "apps", 30, {20, 200, 20, 255}, 30},
      {"desktop entry by theme name", g_home / "apps" / "editor.desktop", 30, {20, 20, 220, 255}, 30},
      {"desktop entry by absolute path, scaled",
       g_home / "apps" / "absolute.DESKTOP",
       32,
       {200, 0, 200, 255},
       32},
      {"desktop entry by a sibling SVG", g_home / "apps" / "sibling.desktop", 48, {0, 200, 200, 255}, 48},
  };
  for (const Case& c : cases) {
    const IconOutcome out = fetch_local_icon(c.path.string(), c.size);
    ASSERT_TRUE(is_image(out)) << c.what << ": " << std::get<IconFailure>(out).message;
    const Decoded d = decode(out);
    EXPECT_EQ(d.width, c.side) << c.what;
    EXPECT_EQ(d.centre(), c.colour) << c.what;
    // Without the toolkit (no display, or a toolkit that did not start in time) the theme's files
    // give the same icon.
    auto files = theme_file_icon_job(c.path.string(), c.size);
    ASSERT_TRUE(std::holds_alternative<IconPixels>(files))
        << c.what << ": " << std::get<IconFailure>(files).message;
    const Decoded f = decode(encode_icon_png(std::get<IconPixels>(files)));
    EXPECT_EQ(f.width, c.side) << c.what << " from the theme's files";
    EXPECT_EQ(f.centre(), c.colour) << c.what << " from the theme's files";
  }
}

TEST(ToolkitWorkerTest, DesktopEntriesThatNameNothingUsable) {
  const std::string apps = (g_home / "apps").string();
  int theme_asked = 0;
  const ThemeIconLoader theme = [&](const std::string&, std::uint32_t) -> std::optional<IconPixels> {
    ++theme_asked;
    return std::nullopt;
  };
  EXPECT_FALSE(lookup_desktop_entry_icon(apps + "/notimage.desktop", 32, theme).has_value());
  EXPECT_EQ(theme_asked, 0) << "an absolute Icon path that is no image gives nothing, and no theme lookup";
  EXPECT_FALSE(lookup_desktop_entry_icon(apps + "/nogroup.desktop", 32, theme).has_value());
  EXPECT_FALSE(lookup_desktop_entry_icon(apps + "/none.desktop", 32, theme).has_value());
  EXPECT_EQ(theme_asked, 0);
}

TEST(ToolkitWorkerTest, FailuresAndSizes) {
  EXPECT_EQ(fetch_local_icon((g_home / "missing.txt").string(), 32),
            IconOutcome{IconFailure{"Failed to get icon and fallback: Path does not exist"}});
  const auto zero = on_toolkit([&] { return main_thread_icon_job((g_home / "notes.txt").string(), 0); });
  ASSERT_TRUE(std::holds_alternative<IconFailure>(zero));
  EXPECT_EQ(std::get<IconFailure>(zero).message, "Null icon size");
  // 600 asks for 512 (the absolute image is scaled to the size asked for), 0 for 32.
  const std::string entry = (g_home / "apps" / "absolute.DESKTOP").string();
  EXPECT_EQ(std::get<IconImage>(fetch_local_icon(entry, 600)).width, 512u);
  EXPECT_EQ(std::get<IconImage>(fetch_local_icon(entry, 0)).width, 32u);
}

// A root daemon must not parse files for a user who could not open them: a file in a folder only
// root may enter is missing as far as the icons are concerned.
TEST(ToolkitWorkerTest, AsRootFilesAreReadWithTheRealUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const fs::path hidden = g_home / "root-only";
  fs::create_directories(hidden);
  std::ofstream(hidden / "secret.txt") << "x";
  std::ofstream(hidden / "app.desktop") << "[Desktop Entry]\nIcon=editor-app\n";
  ::chmod(hidden.c_str(), 0700);
  for (const char* name : {"secret.txt", "app.desktop"}) {
    EXPECT_EQ(fetch_local_icon((hidden / name).string(), 30),
              IconOutcome{IconFailure{"Failed to get icon and fallback: Path does not exist"}})
        << name;
  }
  EXPECT_TRUE(is_image(fetch_local_icon((g_home / "notes.txt").string(), 30)))
      << "what the user may read still works";
}

// 1000 paths of 40 types through the real service: one toolkit job per type, none the second time.
TEST(ToolkitWorkerTest, OneJobPerDistinctType) {
  IconEnvironment env;
  env.local_server_name = "me";
  set_icon_environment(env);
  const fs::path dir = g_home / "many";
  fs::create_directories(dir);
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i) {
    paths.push_back((dir / ("f" + std::to_string(i) + ".x" + std::to_string(i % 40))).string());
    std::ofstream(paths.back()) << i;
  }
  const std::uint64_t before = main_thread_icon_jobs_posted();
  auto out = resolve_icons(paths, std::vector<IconItemKind>(1000, IconItemKind::kFile), "me", 24);
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_EQ(main_thread_icon_jobs_posted() - before, 40u);
  resolve_icons(paths, std::vector<IconItemKind>(1000, IconItemKind::kFile), "me", 24);
  EXPECT_EQ(main_thread_icon_jobs_posted() - before, 40u);
}

}  // namespace
}  // namespace vandrelle::com::icon

// As root, the toolkit thread reads files as the real user behind the elevation; here that user is
// "nobody", so the display's cookie (xvfb-run's, root's own) must be readable to it.
static void act_for_nobody_when_root() {
  if (::geteuid() != 0) return;
  for (const char* v : {"SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID"}) ::unsetenv(v);
  ::setenv("VANDRELLE_REAL_UID", "65534", 1);
  ::setenv("VANDRELLE_REAL_GID", "65534", 1);
  if (const char* cookie = std::getenv("XAUTHORITY")) {
    ::chmod(cookie, 0644);
    ::chmod(std::filesystem::path(cookie).parent_path().c_str(), 0755);
  }
}

int main(int argc, char** argv) {
  // As the daemon does at its start: xvfb-run gives this binary a display but no session bus.
  vandrelle::platform::keep_toolkit_off_accessibility_bus();
  act_for_nobody_when_root();
  vandrelle::com::icon::write_fixture();
  // A first icon request waits only briefly for the toolkit thread; on a loaded machine its start
  // takes longer and that request answers "GTK main thread unavailable". The cases here are about
  // the answers once it runs, so they begin when it does (within a generous bound).
  vandrelle::com::icon::start_gtk_background_dispatcher();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!vandrelle::com::icon::main_thread_dispatcher_installed() &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(vandrelle::com::icon::g_home, ec);
  return rc;
}
