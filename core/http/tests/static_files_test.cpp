#include "core/http/static_files.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/testing/temp_dir.hpp"

namespace vandrelle::http {
namespace {

namespace fs = std::filesystem;

std::string gzip(const std::string& text) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp_{"vandrelle-static-"};
  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ / "static";
    fs::create_directories(dir_ / "assets");
    fs::create_directories(dir_ / "sub");
    put("index.html.gz", gzip("<html>page</html>"));
    put("assets/9579.ddcad53e.js.gz", gzip("console.log(1)"));
    put("assets/a1b2c3d4.css.gz", gzip("body{}"));
    put("assets/a1b2c3d4.css.br", "brotli-bytes");
    put("assets/9579.ddcad53e.js.LICENSE.txt.gz", gzip("licence"));
    put("plain.JS", "x");
    put("sub/index.html", "<p>sub</p>");
    put("robots.txt", "User-agent: *");
    put(root_ / "secret.txt", "secret");
    fs::create_directory_symlink(root_, dir_ / "escape");
    // A compressed form alone, stored outside: no plain file exists to be checked first.
    put(root_ / "outside.txt.gz", gzip("secret"));
    fs::create_symlink(root_ / "outside.txt.gz", dir_ / "leak.txt.gz");
    fs::create_symlink("robots.txt", dir_ / "robots-link.txt");
  }

  void put(const fs::path& name, const std::string& bytes) {
    std::ofstream(name.is_absolute() ? name : dir_ / name, std::ios::binary) << bytes;
  }

  HttpReply get(const std::string& target, const char* accept_encoding, const char* if_none_match = nullptr) {
    HttpRequest request;
    request.target = target;
    if (accept_encoding) request.headers.add("Accept-Encoding", accept_encoding);
    if (if_none_match) request.headers.add("If-None-Match", if_none_match);
    HttpReply reply;
    RequestContext context{request, reply, {}, {}};
    precompressed_static_handler(dir_)(context);
    return reply;
  }

  static std::string header(const HttpReply& reply, std::string_view name) {
    return std::string(reply.headers.get(name).value_or("<none>"));
  }

  fs::path root_, dir_;
};

TEST_F(StaticFilesTest, SelectionTable) {
  struct Case {
    std::string target;
    const char* accept_encoding;
    int status;
    std::string encoding;
    std::string content_type;
    std::string cache_control;
  };
  const std::string no_cache = "no-cache, no-store, must-revalidate";
  const std::string immutable = "public, max-age=31536000, immutable";
  const std::string revalidate = "public, max-age=0, must-revalidate";
  const Case cases[] = {
      {"/", "gzip", 200, "gzip", "text/html; charset=utf-8", no_cache},
      {"/search", "gzip, deflate", 200, "gzip", "text/html; charset=utf-8", no_cache},
      {"/api/search", "gzip", 200, "gzip", "text/html; charset=utf-8", no_cache},
      {"/assets/9579.ddcad53e.js", "gzip, deflate, br", 200, "gzip", "application/javascript; charset=utf-8",
       immutable},
      {"/assets/a1b2c3d4.css", "gzip, br;q=0", 200, "br", "text/css; charset=utf-8", immutable},
      {"/assets/9579.ddcad53e.js.LICENSE.txt", "gzip", 200, "gzip", "text/plain; charset=utf-8", immutable},
      {"/plain.JS", nullptr, 200, "<none>", "application/octet-stream", revalidate},
      {"/sub/index.html", nullptr, 200, "<none>", "text/html; charset=utf-8", revalidate},
      {"/vite.svg", "gzip", 404, "<none>", "text/plain; charset=utf-8", "<none>"},
      {"/a..b.txt", "gzip", 403, "<none>", "text/plain; charset=utf-8", "<none>"},
      {"/../secret.txt", "gzip", 403, "<none>", "text/plain; charset=utf-8", "<none>"},
      {"/escape/secret.txt", nullptr, 403, "<none>", "text/plain; charset=utf-8", "<none>"},
      {"/escape/secret.txt", "gzip", 403, "<none>", "text/plain; charset=utf-8", "<none>"},
      {"/leak.txt", "gzip", 403, "<none>", "text/plain; charset=utf-8", "<none>"},
      {"/leak.txt", nullptr, 403, "<none>", "text/plain; charset=utf-8", "<none>"},
      {"/robots-link.txt", nullptr, 200, "<none>", "text/plain; charset=utf-8", revalidate},
      {"/%2e%2e/secret", "gzip", 200, "gzip", "text/html; charset=utf-8", no_cache},
      {"/assets", "gzip", 404, "<none>", "text/plain; charset=utf-8", "<none>"},
      // Without Accept-Encoding the gzip-only files are inflated rather than refused.
      {"/", nullptr, 200, "<none>", "text/html; charset=utf-8", no_cache},
      {"/assets/9579.ddcad53e.js", nullptr, 200, "<none>", "application/javascript; charset=utf-8",
       immutable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = get(c.target, c.accept_encoding);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(header(reply, "content-encoding"), c.encoding);
    EXPECT_EQ(header(reply, "content-type"), c.content_type);
    EXPECT_EQ(header(reply, "cache-control"), c.cache_control);
  }
}

TEST_F(StaticFilesTest, InflatesForClientsWithoutGzip) {
  const HttpReply reply = get("/", nullptr);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body(), "<html>page</html>");
  EXPECT_EQ(header(reply, "content-length"), "17");
  EXPECT_NE(header(reply, "etag").find("-identity\""), std::string::npos);
  EXPECT_EQ(header(reply, "content-disposition"), "inline");
}

TEST_F(StaticFilesTest, EntityTagsAndNotModified) {
  HttpReply first = get("/", "gzip");
  const std::string etag = header(first, "etag");
  ASSERT_TRUE(etag.starts_with("W/\"") && etag.ends_with("-gzip\"")) << etag;
  EXPECT_EQ(get("/search", "gzip").headers.get("etag"), first.headers.get("etag"));
  const std::string strong = etag.substr(2);
  const std::string bare = strong.substr(1, strong.size() - 2);
  struct Case {
    std::string header;
    int status;
  };
  const Case cases[] = {{etag, 304}, {strong, 304}, {"\"x\" ,  " + etag + " ", 304},
                        {"*", 304},  {bare, 200},   {"W/\"1-2-gzip\"", 200}};
  for (const auto& c : cases) {
    const HttpReply reply = get("/", "gzip", c.header.c_str());
    EXPECT_EQ(reply.status, c.status) << c.header;
    if (c.status == 304) {
      EXPECT_FALSE(reply.has_body());
      EXPECT_EQ(header(reply, "content-type"), "<none>");
      EXPECT_EQ(header(reply, "etag"), etag);
    }
  }
}

// A file served once is answered from memory (the same bytes and headers, a matching tag still a
// 304) without the disk, which a file removed meanwhile shows; a large file is not kept.
TEST_F(StaticFilesTest, ServedFilesAreKeptInMemory) {
  const Handler handler = precompressed_static_handler(dir_);
  const auto ask = [&](const std::string& target, const char* if_none_match = nullptr) {
    HttpRequest request;
    request.target = target;
    request.headers.add("Accept-Encoding", "gzip");
    if (if_none_match) request.headers.add("If-None-Match", if_none_match);
    HttpReply reply;
    RequestContext context{request, reply, {}, {}};
    handler(context);
    return reply;
  };
  put("big.txt", std::string(3u << 20, 'b'));
  const HttpReply first = ask("/assets/9579.ddcad53e.js");
  const HttpReply big = ask("/big.txt");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(big.status, 200);
  fs::remove(dir_ / "assets" / "9579.ddcad53e.js.gz");
  fs::remove(dir_ / "big.txt");
  const HttpReply again = ask("/assets/9579.ddcad53e.js");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body(), first.body());
  EXPECT_EQ(again.body(), gzip("console.log(1)"));
  for (const char* name :
       {"content-encoding", "content-type", "cache-control", "etag", "content-length", "vary"})
    EXPECT_EQ(header(again, name), header(first, name)) << name;
  const std::string etag = header(first, "etag");
  EXPECT_EQ(ask("/assets/9579.ddcad53e.js", etag.c_str()).status, 304);
  EXPECT_EQ(ask("/big.txt").status, 404);
}

TEST(StaticNamesTest, HashedAssetNames) {
  struct Case {
    const char* path;
    bool hashed;
  };
  const Case cases[] = {{"9579.d82c4b64.css", true},  {"assets/worker-bundle.b85e20c6.js", true},
                        {"index.html", false},        {"deadbeef", false},
                        {"a/1234567.js", false},      {"a.0123456789ABCDEF.map.js", true},
                        {"x.deadbeef/app.js", false}, {"assets/9579.ddcad53e.js.LICENSE.txt", true}};
  for (const auto& c : cases) EXPECT_EQ(is_hashed_asset_name(c.path), c.hashed) << c.path;
  EXPECT_EQ(static_etag({12, 0}, "identity"), "W/\"12-0-identity\"");
  StaticFileMeta big{1, static_cast<unsigned __int128>(1) << 70};
  EXPECT_EQ(static_etag(big, "br"), "W/\"1-1180591620717411303424-br\"");
}

}  // namespace
}  // namespace vandrelle::http
