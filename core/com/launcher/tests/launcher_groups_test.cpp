#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <png.h>

#include "base/base64.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/icon/png_codec.hpp"
#include "core/com/launcher/launcher_routes.hpp"

namespace vandrelle::com::launcher {
namespace {

namespace fs = std::filesystem;
using settings_records::Group;
using settings_records::IconInfo;
using settings_records::LauncherGroupsGetResponse;
using settings_records::LauncherItem;

std::string png_base64(std::uint32_t w, std::uint32_t h) {
  icon::IconPixels px{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 200), w, h};
  return std::get<icon::IconImage>(icon::encode_icon_png(px)).data;
}

// A fetch that answers from a table and counts its calls per path.
struct FakeFetch {
  std::map<std::string, std::optional<std::string>> answers;
  std::map<std::string, int> calls;
  GroupIconFetch fn() {
    return [this](const std::string& path) -> std::optional<std::string> {
      ++calls[path];
      auto it = answers.find(path);
      return it == answers.end() ? std::nullopt : it->second;
    };
  }
};

LauncherGroupsGetResponse groups_of(std::initializer_list<std::string> paths) {
  LauncherGroupsGetResponse r;
  Group g{"g", {}};
  for (const auto& p : paths) g.items.push_back(LauncherItem{p, std::nullopt});
  r.groups.push_back(g);
  return r;
}

TEST(PruneLauncherGroupItemsTest, KeepsGoodIconsAndRefetchesTheRest) {
  const std::string big = png_base64(256, 256), small = png_base64(64, 64), flat = png_base64(128, 100);
  const std::string fresh = png_base64(128, 128);
  struct Case {
    const char* what;
    std::optional<IconInfo> stored;
    std::optional<std::string> fetched;
    std::optional<IconInfo> want;
    bool changed;
    int fetches;
  } cases[] = {
      {"accepted icon stays, no fetch", IconInfo{big, 1}, fresh, IconInfo{big, 1}, false, 0},
      {"new item gets its icon", std::nullopt, fresh, IconInfo{fresh, 1}, true, 1},
      {"new item, fetch fails", std::nullopt, std::nullopt, std::nullopt, false, 1},
      {"version 0 is fetched again", IconInfo{big, 0}, fresh, IconInfo{fresh, 1}, true, 1},
      {"version 0 kept when the fetch fails", IconInfo{big, 0}, std::nullopt, IconInfo{big, 0}, false, 1},
      {"below 128 kept while fetches fail", IconInfo{small, 1}, std::nullopt, IconInfo{small, 1}, false, 1},
      {"128x100 is not accepted", IconInfo{flat, 1}, fresh, IconInfo{fresh, 1}, true, 1},
      {"a small fetch is not stored", IconInfo{small, 1}, small, IconInfo{small, 1}, false, 1},
      {"invalid base64 is removed", IconInfo{"@@not base64", 1}, std::nullopt, std::nullopt, true, 1},
      {"unpadded base64 is invalid", IconInfo{big.substr(0, big.find('=')), 1}, fresh, IconInfo{fresh, 1},
       true, 1},
  };
  for (const Case& c : cases) {
    LauncherGroupsGetResponse r = groups_of({"/apps/a.desktop"});
    if (c.stored) r.icons["/apps/a.desktop"] = *c.stored;
    FakeFetch fetch;
    fetch.answers["/apps/a.desktop"] = c.fetched;
    EXPECT_EQ(prune_launcher_group_items(r, fetch.fn()), c.changed) << c.what;
    EXPECT_EQ(fetch.calls["/apps/a.desktop"], c.fetches) << c.what;
    const auto found = r.icons.find("/apps/a.desktop");
    EXPECT_EQ(found != r.icons.end(), c.want.has_value()) << c.what;
    if (c.want && found != r.icons.end()) {
      EXPECT_EQ(found->second, *c.want) << c.what;
    }
  }
}

TEST(PruneLauncherGroupItemsTest, DropsUnusedIconsAndFetchesSharedPathsOnce) {
  LauncherGroupsGetResponse r = groups_of({"/p/x", "/p/x"});
  r.groups.push_back(Group{"second", {LauncherItem{"/p/x", "shown"}}});
  r.icons["/p/gone"] = IconInfo{png_base64(128, 128), 1};
  FakeFetch fetch;
  fetch.answers["/p/x"] = png_base64(128, 128);
  EXPECT_TRUE(prune_launcher_group_items(r, fetch.fn()));
  EXPECT_EQ(fetch.calls["/p/x"], 1);
  EXPECT_EQ(r.icons.size(), 1u);
  EXPECT_TRUE(r.icons.contains("/p/x"));
  // No groups at all: every icon goes.
  r.groups.clear();
  EXPECT_TRUE(prune_launcher_group_items(r, fetch.fn()));
  EXPECT_TRUE(r.icons.empty());
}

TEST(DecodeBase64ImageTest, OnlyCanonicalPngWithinTheLimit) {
  EXPECT_EQ(icon::decode_base64_image(png_base64(130, 129))->width, 130u);
  EXPECT_FALSE(icon::decode_base64_image("aGVsbG8="));  // base64, not an image
  EXPECT_FALSE(icon::decode_base64_image(png_base64(8, 8) + "\n"));
  // A valid header that claims 20000 x 20000 pixels (1.6 GB of RGBA) is refused before decoding.
  std::string huge;
  {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = 1;
    img.height = 1;
    img.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    std::uint8_t px[4] = {1, 2, 3, 4};
    png_image_write_to_memory(&img, nullptr, &size, 0, px, 0, nullptr);
    huge.resize(size);
    png_image_write_to_memory(&img, huge.data(), &size, 0, px, 0, nullptr);
    // IHDR width and height sit at bytes 16..23; the CRC after them no longer matches, which a
    // decoder checks only once it reads on, after the size check.
    const std::uint8_t dims[8] = {0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20};
    std::copy(dims, dims + 8, reinterpret_cast<std::uint8_t*>(huge.data()) + 16);
  }
  EXPECT_FALSE(icon::decode_base64_image(base::base64_encode(huge)));
}

class LauncherGroupsRoutesTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-groups-"};
  fs::path file_ = tmp_.path() / "config" / "launcher_groups.json";
  FakeFetch fetch_;

  http::HttpReply call(const http::Handler& h, http::Method m, std::string body = {},
                       std::string type = "application/json") {
    http::HttpRequest request;
    request.method = m;
    if (!type.empty()) request.headers.set("content-type", type);
    request.body = std::move(body);
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    h(context);
    return reply;
  }
  std::string file_text() {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(LauncherGroupsRoutesTest, PostThenGetWithIconsInTheIndentedFile) {
  const std::string icon = png_base64(128, 128);
  fetch_.answers["/usr/share/applications/editor.desktop"] = icon;
  const auto get = launcher_groups_get_handler(file_.string(), fetch_.fn());
  const auto post = launcher_groups_post_handler(file_.string(), fetch_.fn());

  auto first = call(get, http::Method::get, "", "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body(), R"({"icons":{},"groups":[]})");
  EXPECT_FALSE(fs::exists(file_)) << "a GET never creates the file";

  auto saved = call(post, http::Method::post,
                    R"({"groups":[{"name":"Work","items":["/usr/share/applications/editor.desktop",)"
                    R"({"path":"/opt/tools/run.sh","name":"run.sh"},{"path":"/x","name":"Shown\tname"}]}]})");
  ASSERT_EQ(saved.status, 200) << saved.body();
  EXPECT_EQ(saved.body(), R"({"success":true})");
  EXPECT_EQ(
      file_text(),
      "{\n  \"icons\": {\n    \"/usr/share/applications/editor.desktop\": {\n      \"icon_base64\": \"" +
          icon +
          "\",\n      \"version\": 1\n    }\n  },\n  \"groups\": [\n    {\n      \"name\": \"Work\",\n"
          "      \"items\": [\n        \"/usr/share/applications/editor.desktop\",\n"
          "        \"/opt/tools/run.sh\",\n        {\n          \"path\": \"/x\",\n"
          "          \"name\": \"Shown name\"\n        }\n      ]\n    }\n  ]\n}");
  auto again = call(get, http::Method::get, "", "");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body().find(R"("groups":[{"name":"Work")"), std::string::npos) << again.body();
  EXPECT_NE(again.body().find(icon), std::string::npos);
}

TEST_F(LauncherGroupsRoutesTest, RefusalsAndFileFaults) {
  const auto get = launcher_groups_get_handler(file_.string(), fetch_.fn());
  const auto post = launcher_groups_post_handler(file_.string(), fetch_.fn());
  for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
           {R"({"group":[]})", "application/json"},
           {R"({"groups":[{"name":"a","items":[42]}]})", "application/json"},
           {R"({"groups":[]})", ""},
           {R"({"groups":[]})", "text/plain"},
       }) {
    auto reply = call(post, http::Method::post, body, type);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body(), R"({"error":"Invalid JSON"})");
  }
  EXPECT_FALSE(fs::exists(file_));

  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << R"({"groups": []})";
  auto broken = call(get, http::Method::get, "", "");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body(), R"({"error":"Failed to parse saved data"})");
  // A POST starts again from no icons and rewrites the file with both keys.
  EXPECT_EQ(call(post, http::Method::post, R"({"groups":[]})").status, 200);
  EXPECT_EQ(file_text(), "{\n  \"icons\": {},\n  \"groups\": []\n}");
}

TEST_F(LauncherGroupsRoutesTest, GetSavesWhenTheUpkeepChangedIcons) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << R"({"icons":{"/gone":{"icon_base64":")" + png_base64(128, 128) +
                              R"(","version":1}},"groups":[{"name":"g","items":["/kept"]}]})";
  const auto get = launcher_groups_get_handler(file_.string(), fetch_.fn());
  auto reply = call(get, http::Method::get, "", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body(), R"({"icons":{},"groups":[{"name":"g","items":["/kept"]}]})");
  EXPECT_EQ(file_text().find("/gone"), std::string::npos) << "the unused icon was dropped from the file";
}

}  // namespace
}  // namespace vandrelle::com::launcher
