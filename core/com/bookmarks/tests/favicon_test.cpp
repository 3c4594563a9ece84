#include "core/com/bookmarks/favicon.hpp"

#include <gtest/gtest.h>

#include "base/testing/loopback_http.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/bookmarks/discovery.hpp"
#include "core/com/bookmarks/tests/fixtures.hpp"

namespace vandrelle::com::bookmarks {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixtures;
using base::testing::LoopbackHttp;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

TEST(FaviconTest, SiteRootsAndSniffing) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> roots = {
      {"  https://u:p@Example.com:8443/a/b?q=1#f ", "https://example.com:8443/"},
      {"http://x.example", "http://x.example/"},
      {"ftp://x.example/", std::nullopt},
      {"example.com/path", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, root] : roots) EXPECT_EQ(site_root_url(url), root) << url;
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> sniff = {
      {kPng, "image/png"},
      {std::string("\0\0\1\0", 4), "image/x-icon"},
      {std::string("\0\0\2\0", 4), "image/x-icon"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\0\0\0\0WEBPV", 13), "image/webp"},
      {std::string("RIFF\0\0\0\0WEBP", 12), std::nullopt},
      {"<?xml?><SVG xmlns=...>", "image/svg+xml"},
      {std::string(512, ' ') + "<svg>", std::nullopt},
      {"<html>not found</html>", std::nullopt},
  };
  for (const auto& [bytes, type] : sniff) EXPECT_EQ(sniff_image_type(bytes), type) << bytes;
}

TEST(FaviconTest, LinkTagScores) {
  const std::string page = R"html(<head>
    <link rel="apple-touch-icon-precomposed" href="/apple.png">
    <LINK REL='Shortcut Icon' HREF='/plain.ico'>
    <link rel=icon sizes="16x16 32x32" href=sized32.png>
    <link rel="icon" sizes="48x48 16x16" href="/first-of-equals.png">
    <link rel="icon" sizes="180x180" href="/big.png">
    <link rel="icon" sizes="512x512" href="/huge.png">
    <link rel="icon" sizes="any" href="/any.svg">
    <link rel="mask-icon" href="/mask.svg">
    <link rel="icon mask-icon" href="/both.svg">
    <link rel="icon" href="data:image/png;base64,AAAA">
    <link rel="icon" href="javascript:alert(1)">
    <link rel="stylesheet" href="/style.css">)html";
  const auto c = parse_favicon_links(page, "http://h.example/dir/page");
  std::vector<std::pair<std::uint32_t, std::string>> got;
  for (const auto& x : c) got.emplace_back(x.score, x.url);
  const std::vector<std::pair<std::uint32_t, std::string>> want = {
      {0, "http://h.example/dir/sized32.png"},
      {16, "http://h.example/plain.ico"},
      {16, "http://h.example/first-of-equals.png"},
      {16, "http://h.example/any.svg"},
      {148, "http://h.example/big.png"},
      {199, "http://h.example/huge.png"},
      {216, "http://h.example/apple.png"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(parse_size_dimension("+16x16"), 16u);
  EXPECT_EQ(parse_size_dimension("4294967296x1"), std::nullopt);
  EXPECT_EQ(parse_size_dimension("x16"), std::nullopt);
}

struct FaviconFixture {
  base::testing::TempDir dir{"bookmarks-favicon-"};
  LoopbackHttp site;
  LoopbackHttp stranger;
  BookmarkRouteDeps deps;
  FaviconFixture() {
    write_file(
        dir / "home/.config/chromium/Default/Bookmarks",
        R"({"roots":{"other":{"type":"folder","name":"O","children":[{"type":"url","name":"Site","url":")" +
            site.origin() + R"(/some/page?x=1"}]}}})");
    deps.environment = [h = dir / "home", c = dir / "work/bookmarks"] {
      LocalEnvironment e;
      e.discover = [h] { return std::make_pair(discover_browser_profiles(h), true); };
      e.cache_dir = c;
      return e;
    };
  }
  http::HttpReply get(const std::string& url) {
    http::HttpRequest request;
    request.target = "/api/bookmarks/favicon?url=" + url;
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    bookmarks_favicon_handler(deps)(context);
    return reply;
  }
};

TEST(FaviconRouteTest, FaviconThenHomePageCandidatesAtMostThree) {
  FaviconFixture f;
  // favicon.ico answers an HTML error page: the home page's links are tried, three at most.
  f.site.set("/favicon.ico", {200, "<html>missing</html>", ""});
  f.site.set(
      "/", {200,
            R"(<link rel="icon" href="/a.png"><link rel="icon" href="/b.png"><link rel="icon" href="/c.png">)"
            R"(<link rel="icon" href="/d.png">)",
            ""});
  f.site.set("/a.png", {500, "", ""});
  f.site.set("/b.png", {200, std::string(600000, 'x'), ""});
  f.site.set("/d.png", {200, kPng, ""});
  auto miss = f.get("http%3A%2F%2F127.0.0.1%3A" + std::to_string(f.site.port()) + "%2Fsome%2Fpage");
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.headers.get("cache-control"), "private, max-age=3600");
  EXPECT_EQ(f.site.requested(),
            (std::vector<std::string>{"/favicon.ico", "/", "/a.png", "/b.png", "/c.png"}));

  f.site.set("/c.png", {200, "<svg xmlns='http://www.w3.org/2000/svg'/>", ""});
  auto hit = f.get(f.site.origin() + "/other");
  ASSERT_EQ(hit.status, 200);
  EXPECT_EQ(hit.headers.get("content-type"), "image/svg+xml");
  EXPECT_EQ(hit.headers.get("cache-control"), "private, max-age=86400");
  EXPECT_EQ(hit.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(hit.headers.get("content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");

  f.site.set("/favicon.ico", {200, kPng, ""});
  auto ico = f.get(f.site.origin());
  ASSERT_EQ(ico.status, 200);
  EXPECT_EQ(ico.body(), kPng);
  EXPECT_EQ(ico.headers.get("content-type"), "image/png");
}

TEST(FaviconRouteTest, OnlyBookmarkedSitesAreAskedAndRedirectsStayOnTheWeb) {
  FaviconFixture f;
  f.stranger.set("/favicon.ico", {200, kPng, ""});
  EXPECT_EQ(f.get(f.stranger.origin() + "/").status, 404);
  EXPECT_TRUE(f.stranger.requested().empty());
  EXPECT_EQ(f.get("ftp%3A%2F%2Fx").status, 400);
  EXPECT_EQ(f.get("").status, 400);

  // A bookmarked site may not redirect to another scheme or to a link-local address.
  f.site.set("/favicon.ico", {302, "", "Location: file:///etc/passwd\r\n"});
  f.site.set("/", {302, "", "Location: http://169.254.169.254/latest\r\n"});
  EXPECT_EQ(f.get(f.site.origin()).status, 404);
  EXPECT_EQ(f.site.requested(), (std::vector<std::string>{"/favicon.ico", "/"}));
}

}  // namespace
}  // namespace vandrelle::com::bookmarks
