// The WebDAV share against one real daemon on loopback, with real clients: curl for the protocol
// tables and for a tree's round trip, litmus for the protocol suites, cadaver and a davfs2 mount for
// whole sessions. The daemon starts with "config/share_config.json" written beforehand: user u1 (an
// Argon2id verifier) with "docs" (read-write), "pub" (read-only) and a share named with spaces and
// non-ASCII letters; user u2 (a clear password of an older file) with a "docs" of its own.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings_records/share_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;

constexpr const char* kUnicodeShare = "Mes Données été";
constexpr const char* kUnicodeShareEncoded = "Mes%20Donn%C3%A9es%20%C3%A9t%C3%A9";

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string basic(std::string_view user, std::string_view password) {
  return "Authorization: Basic " + base64(std::string(user) + ":" + std::string(password));
}

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs a shell command with a bounded time; its standard output and error together.
Outcome run(const std::string& command) {
  Outcome result;
  // The command goes through the environment, so it needs no second level of quoting.
  ::setenv("SHARE_TEST_COMMAND", command.c_str(), 1);
  FILE* pipe = ::popen("timeout 300 sh -c \"$SHARE_TEST_COMMAND\" 2>&1", "r");
  if (!pipe) return result;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

class ShareProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("vandrelle-share-daemon-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    // The daemon's working folder is "work"; the shares lie beside it, one of them around it.
    fs::create_directories(work() / "config");
    for (const char* folder : {"drive", "docs", "pub", "unicode", "docs2", "outside", "docs/sub", "small"})
      fs::create_directories(*dir_ / folder);
    std::ofstream(*dir_ / "docs" / "a.txt") << "u1 docs";
    std::ofstream(*dir_ / "docs2" / "a.txt") << "u2 docs";
    std::ofstream(*dir_ / "pub" / "read.txt") << "public text";
    std::ofstream(*dir_ / "unicode" / "résumé #1.txt") << "unicode";
    std::ofstream(*dir_ / "outside" / "secret.txt") << "outside secret";
    std::ofstream(*dir_ / "docs" / "sub" / "inner.txt") << "inner";
    fs::create_directory_symlink(*dir_ / "outside", *dir_ / "docs" / "escape");
    fs::create_directory_symlink("sub", *dir_ / "docs" / "inside");
    // A small disk of its own for the share "small", where the test process may mount one (root):
    // in a mount namespace of this process, which the daemon started below inherits.
    small_disk_ = ::unshare(CLONE_NEWNS) == 0 &&
                  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  ::mount("tmpfs", (*dir_ / "small").c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;

    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    port_ = free_port();
    config.port_http = port_;
    config.port_https = free_port();
    config.drive_list = std::vector<std::string>{(*dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    ASSERT_TRUE(vandrelle::settings::save_config_file(work() / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    using namespace vandrelle::settings_records;
    ShareConfig share;
    share.enabled = true;
    share.base_path = "share/";
    auto hashed = hash_share_password("secret");
    ASSERT_TRUE(hashed.has_value());
    share.users.push_back({"u1",
                           *hashed,
                           {{"docs", (*dir_ / "docs").string(), false},
                            {"pub", (*dir_ / "pub").string(), true},
                            {kUnicodeShare, (*dir_ / "unicode").string(), false}}});
    share.users.push_back({"u2", "clear-two", {{"docs", (*dir_ / "docs2").string(), false}}});
    // Written by hand, as the settings route would refuse them: a share of the daemon's settings, one
    // of the folder that holds its working folder, and the small disk.
    share.users.push_back({"u4",
                           "clear-four",
                           {{"keys", (work() / "config").string(), false},
                            {"home", dir_->string(), false},
                            {"small", (*dir_ / "small").string(), false}}});
    std::ofstream(work() / "config" / "share_config.json") << write_share_config(share);

    daemon_ = new Daemon(start_daemon(work(), "share"));
    ASSERT_TRUE(wait_answer(url("/api/ver"), std::chrono::seconds(120))) << read_text(daemon_->output);
  }
  static void TearDownTestSuite() {
    if (daemon_ && daemon_->pid > 0) {
      ::kill(daemon_->pid, SIGKILL);
      ::waitpid(daemon_->pid, nullptr, 0);
    }
    if (small_disk_) ::umount2((*dir_ / "small").c_str(), MNT_DETACH);
    if (dir_) fs::remove_all(*dir_);
    delete daemon_;
    delete dir_;
  }

  static fs::path work() { return *dir_ / "work"; }
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  static HttpResponse dav(const std::string& method, const std::string& path, const std::string& body = "",
                          std::vector<std::string> headers = {}) {
    headers.push_back(basic("u1", "secret"));
    return fetch(url(path), method, body, headers, 60);
  }
  static std::string file(const std::string& rel) { return read_text(*dir_ / rel); }
  // The same as user u4, whose shares lie in the daemon's own folder or around it.
  static HttpResponse u4(const std::string& method, const std::string& path, const std::string& body = "",
                         std::vector<std::string> headers = {}) {
    headers.push_back(basic("u4", "clear-four"));
    return fetch(url(path), method, body, headers, 60);
  }

  static inline fs::path* dir_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline bool small_disk_ = false;
};

TEST_F(ShareProcessTest, OptionsNeedNoLoginAndAdvertiseTheClassesServed) {
  const HttpResponse r = fetch(url("/share/docs/"), "OPTIONS");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.headers.at("dav"), "1,2");
  EXPECT_EQ(r.headers.at("ms-author-via"), "DAV");
  EXPECT_EQ(r.headers.at("allow"),
            "OPTIONS,GET,HEAD,PUT,DELETE,PROPFIND,PROPPATCH,MKCOL,COPY,MOVE,LOCK,UNLOCK");
}

TEST_F(ShareProcessTest, EveryFailedLoginGetsTheSameChallenge) {
  struct Case {
    const char* label;
    std::vector<std::string> headers;
  } cases[] = {
      {"no credentials", {}},
      {"unknown user", {basic("nobody", "secret")}},
      {"wrong password", {basic("u1", "wrong")}},
      {"no colon", {"Authorization: Basic " + base64("u1")}},
      {"bad base64", {"Authorization: Basic u1:secret"}},
      {"missing padding", {"Authorization: Basic " + base64("u1:secre").substr(0, 11)}},
      {"bad UTF-8", {"Authorization: Basic " + base64("u1\xff:secret")}},
      {"empty user", {basic("", "secret")}},
      {"other scheme", {"Authorization: Bearer " + base64("u1:secret")}},
      {"user name case", {basic("U1", "secret")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto headers = c.headers;
    headers.push_back("Depth: 0");
    const HttpResponse r = fetch(url("/share/docs/"), "PROPFIND", "", headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers.at("www-authenticate"), "Basic realm=\"Vandrelle Share\"");
    EXPECT_EQ(r.headers.at("dav"), "1,2");
    EXPECT_EQ(r.headers.at("content-length"), "0");
    EXPECT_EQ(r.body, "");
  }
  // The scheme word in any letter case, and the clear password of an older file, log in.
  EXPECT_EQ(
      fetch(url("/share/docs/"), "PROPFIND", "", {"Authorization: bAsIc " + base64("u1:secret"), "Depth: 0"})
          .status,
      207);
  EXPECT_EQ(fetch(url("/share/docs/a.txt"), "GET", "", {basic("u2", "clear-two")}).body, "u2 docs");
}

TEST_F(ShareProcessTest, TheVirtualRootListsTheSharesAndNeverChanges) {
  const HttpResponse list = dav("PROPFIND", "/share/", "", {"Depth: 1"});
  ASSERT_EQ(list.status, 207);
  for (const std::string& href : std::vector<std::string>{
           "/share/", "/share/docs/", "/share/pub/", std::string("/share/") + kUnicodeShareEncoded + "/"})
    EXPECT_NE(list.body.find("<D:href>" + href + "</D:href>"), std::string::npos) << href << "\n"
                                                                                  << list.body;
  EXPECT_NE(list.body.find("Thu, 01 Jan 1970 00:00:00 GMT"), std::string::npos);
  EXPECT_NE(list.body.find("<D:collection/>"), std::string::npos);
  EXPECT_EQ(dav("GET", "/share/").status, 200);
  EXPECT_NE(dav("GET", "/share/").body.find("href=\"/share/docs/\""), std::string::npos);

  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"PUT", "/share/new.txt", {}, 404},
      {"MKCOL", "/share/newdir", {}, 404},
      {"DELETE", "/share/", {}, 403},
      {"MOVE", "/share/", {"Destination: " + url("/share/docs/x")}, 403},
      {"MOVE", "/share/docs/a.txt", {"Destination: " + url("/share/")}, 403},
      {"GET", "/share/nosuch/", {}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(dav(c.method, c.path, "", c.headers).status, c.status);
  }
  const HttpResponse patch =
      dav("PROPPATCH", "/share/",
          "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
          "<D:set><D:prop><Z:a>1</Z:a><Z:b>2</Z:b></D:prop></D:set></D:propertyupdate>",
          {"Content-Type: application/xml"});
  ASSERT_EQ(patch.status, 207);
  std::ptrdiff_t refused = 0;
  for (std::size_t at = 0; (at = patch.body.find("HTTP/1.1 403 Forbidden", at)) != std::string::npos; ++at)
    ++refused;
  EXPECT_EQ(refused, 2) << patch.body;
}

TEST_F(ShareProcessTest, AReadOnlyShareRefusesEveryChange) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"GET", "/share/pub/read.txt", {}, 200},
      {"PROPFIND", "/share/pub/", {"Depth: 1"}, 207},
      {"PUT", "/share/pub/new.txt", {}, 403},
      {"PUT", "/share/pub/read.txt", {}, 403},
      {"DELETE", "/share/pub/read.txt", {}, 403},
      {"MKCOL", "/share/pub/dir", {}, 403},
      {"MOVE", "/share/pub/read.txt", {"Destination: /share/pub/moved.txt"}, 403},
      {"COPY", "/share/pub/read.txt", {"Destination: /share/pub/copy.txt"}, 403},
      {"PROPPATCH", "/share/pub/read.txt", {}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::string body;
    if (std::string_view(c.method) == "PUT") body = "changed";
    if (std::string_view(c.method) == "PROPPATCH")
      body =
          "<D:propertyupdate "
          "xmlns:D=\"DAV:\"><D:set><D:prop><D:displayname>x</D:displayname></D:prop></D:set>"
          "</D:propertyupdate>";
    EXPECT_EQ(dav(c.method, c.path, body, c.headers).status, c.status);
  }
  EXPECT_EQ(file("pub/read.txt"), "public text");
  EXPECT_EQ(std::distance(fs::directory_iterator(*dir_ / "pub"), fs::directory_iterator()), 1);
}

TEST_F(ShareProcessTest, SharesAreSeparateByUserAndCannotBeCrossed) {
  EXPECT_EQ(dav("GET", "/share/docs/a.txt").body, "u1 docs");
  EXPECT_EQ(fetch(url("/share/docs/a.txt"), "GET", "", {basic("u2", "clear-two")}).body, "u2 docs");
  EXPECT_EQ(fetch(url("/share/pub/read.txt"), "GET", "", {basic("u2", "clear-two")}).status, 404);
  EXPECT_EQ(dav("MOVE", "/share/docs/a.txt", "",
                {"Destination: " + url(std::string("/share/") + kUnicodeShareEncoded + "/a.txt")})
                .status,
            502);
  EXPECT_EQ(dav("COPY", "/share/docs/a.txt", "", {"Destination: /share/pub/a.txt"}).status, 502);
  EXPECT_EQ(dav("COPY", "/share/docs/a.txt", "", {"Destination: /elsewhere/a.txt"}).status, 502);
  EXPECT_EQ(file("docs/a.txt"), "u1 docs");
  // Names with spaces, "#" and non-ASCII letters are reached through their encoded forms.
  EXPECT_EQ(dav("GET", std::string("/share/") + kUnicodeShareEncoded + "/r%C3%A9sum%C3%A9%20%231.txt").body,
            "unicode");
}

TEST_F(ShareProcessTest, PathsAndLinksStayInsideTheShare) {
  // curl --path-as-is sends the dots as they are; the escaped forms are decoded once and refused.
  for (const std::string path : {"/share/docs/../../etc/passwd", "/share/docs/%2e%2e/%2e%2e/etc/passwd",
                                 "/share/docs/..%2f..%2fetc%2fpasswd", "/share/docs/%2E%2E/pub/read.txt",
                                 "/share/../share/docs/a.txt"}) {
    SCOPED_TRACE(path);
    const Outcome r =
        run("curl -s --path-as-is -o /dev/null -w '%{http_code}' -u u1:secret '" + url(path) + "'");
    EXPECT_EQ(r.output, "400");
  }
  // A link that stays inside the share works; one that leads out answers 403 and is not followed.
  EXPECT_EQ(dav("GET", "/share/docs/inside/inner.txt").body, "inner");
  EXPECT_EQ(dav("GET", "/share/docs/escape/secret.txt").status, 403);
  EXPECT_EQ(dav("PUT", "/share/docs/escape/secret.txt", "overwritten").status, 403);
  EXPECT_EQ(dav("PUT", "/share/docs/escape/new.txt", "planted").status, 403);
  EXPECT_EQ(dav("PROPFIND", "/share/docs/escape/", "", {"Depth: 1"}).status, 403);
  EXPECT_EQ(dav("MKCOL", "/share/docs/escape/made").status, 403);
  const HttpResponse listing = dav("PROPFIND", "/share/docs/", "", {"Depth: 1"});
  EXPECT_EQ(listing.body.find("escape"), std::string::npos) << "a link out of the share is not listed";
  EXPECT_EQ(file("outside/secret.txt"), "outside secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(*dir_ / "outside"), fs::directory_iterator()), 1);
}

TEST_F(ShareProcessTest, AMissForTheWindowsClientIsNotCached) {
  const HttpResponse windows =
      dav("GET", "/share/docs/missing.txt", "", {"User-Agent: Microsoft-WebDAV-MiniRedir/10.0.19045"});
  EXPECT_EQ(windows.status, 404);
  EXPECT_EQ(windows.headers.at("cache-control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(windows.headers.at("pragma"), "no-cache");
  EXPECT_EQ(windows.headers.at("expires"), "0");
  EXPECT_EQ(windows.headers.at("vary"), "*");
  const HttpResponse other = dav("GET", "/share/docs/missing.txt", "", {"User-Agent: curl"});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.headers.count("cache-control"), 0u);
  EXPECT_EQ(other.body, "");
}

TEST_F(ShareProcessTest, UploadsAreOwnerOnlyAndRangesAreServed) {
  ASSERT_EQ(dav("PUT", "/share/docs/up.bin", "0123456789").status, 201);
  EXPECT_EQ(dav("PUT", "/share/docs/up.bin", "0123456789abcdef").status, 204);
  struct stat st {};
  ASSERT_EQ(::stat((*dir_ / "docs" / "up.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const HttpResponse part = dav("GET", "/share/docs/up.bin", "", {"Range: bytes=2-5"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.headers.at("content-range"), "bytes 2-5/16");
  EXPECT_EQ(dav("GET", "/share/docs/up.bin", "", {"Range: bytes=-3"}).body, "def");
  EXPECT_EQ(dav("GET", "/share/docs/up.bin", "", {"Range: bytes=99-"}).status, 416);
  const HttpResponse head = dav("HEAD", "/share/docs/up.bin");
  EXPECT_EQ(head.headers.at("content-length"), "16");
  // A file larger than one piece leaves through the kernel's copy: ranges must start where asked.
  std::string large(300000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(dav("PUT", "/share/docs/large.txt", large).status, 201);
  EXPECT_EQ(dav("GET", "/share/docs/large.txt").body, large);
  const HttpResponse tail = dav("GET", "/share/docs/large.txt", "", {"Range: bytes=100000-"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, large.substr(100000));
  EXPECT_EQ(dav("MKCOL", "/share/docs/nested/deeper").status, 409);
  EXPECT_EQ(dav("PUT", "/share/docs/.localized", "x").status, 403);
}

}  // namespace

namespace {

// "suite/test result" lines from litmus's output, one per test, in order.
std::vector<std::string> litmus_results(const std::string& output) {
  static const std::regex kSuite(R"(^-> running `([a-z]+)':)");
  static const std::regex kTest(R"(\d+\.\s+([A-Za-z0-9_]+)\.+\s*(pass|FAIL|SKIPPED|WARNING))");
  std::vector<std::string> out;
  std::string suite;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kSuite))
      suite = m[1];
    else if (std::regex_search(line, m, kTest))
      out.push_back(suite + "/" + std::string(m[1]) + " " + std::string(m[2]));
  }
  return out;
}

TEST_F(ShareProcessTest, LitmusResultsMatchTheExpectationList) {
  if (run("which litmus").status != 0) GTEST_SKIP() << "litmus is not installed (bash scripts/setup)";
  const fs::path work = *dir_ / "litmus-run";
  fs::create_directories(work);
  const Outcome r = run("cd '" + work.string() + "' && TESTS='basic copymove props' litmus '" +
                        url("/share/docs/") + "' u1 secret");
  const std::vector<std::string> got = litmus_results(r.output);
  std::vector<std::string> expected;
  std::ifstream list(VANDRELLE_LITMUS_EXPECTED);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line[0] != '#') expected.push_back(line);
  }
  ASSERT_FALSE(got.empty()) << r.output;
  EXPECT_EQ(got, expected) << r.output;
}

}  // namespace

namespace {

// The tree the round trip carries: names with spaces, "#", "%" and non-ASCII letters, nested folders.
void seed_tree(const fs::path& root) {
  fs::create_directories(root / "sub folder" / "déjà vu");
  std::ofstream(root / "plain.txt") << "plain";
  std::ofstream(root / "with space #1.txt") << "hash and space";
  std::ofstream(root / "100% sure.txt") << "percent";
  std::ofstream(root / "sub folder" / "naïve café.txt") << "accents";
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919u) >> 3);
  std::ofstream(root / "sub folder" / "déjà vu" / "big.bin", std::ios::binary) << big;
}

// A word for the shell: the local names hold spaces, "#" and "%".
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A relative path as a client sends it: every byte of each name but the unreserved ones as %XX, so
// "#" is no fragment, "%" no escape and the UTF-8 bytes travel as they are. The share's own encoder
// is not used: the test must not agree with it by construction.
std::string encode_path(const fs::path& relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const fs::path& name : relative) {
    if (!out.empty()) out.push_back('/');
    for (const unsigned char c : name.string()) {
      const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_' || c == '~';
      if (unreserved) {
        out.push_back(static_cast<char>(c));
      } else {
        out += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
  }
  return out;
}

// %XX undone, once, as the share decodes a request path.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The entries of a PROPFIND reply as a client reads them: each response's href (its XML escapes
// undone, any scheme and host dropped) and whether it is a collection, whatever prefix the reply
// gives the "DAV:" namespace.
struct Listed {
  std::string href;
  bool folder = false;
};
std::vector<Listed> listed_entries(const std::string& body) {
  static const std::regex kTag(R"(<(/?)(?:[A-Za-z][A-Za-z0-9_.-]*:)?(response|href|collection)\b[^>]*>)");
  std::vector<Listed> out;
  for (std::sregex_iterator it(body.begin(), body.end(), kTag), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (m[1].length() != 0) continue;
    if (m[2] == "response") {
      out.emplace_back();
    } else if (!out.empty() && m[2] == "collection") {
      out.back().folder = true;
    } else if (!out.empty() && m[2] == "href") {
      const std::size_t from = static_cast<std::size_t>(m.position(0) + m.length(0));
      std::string href = body.substr(from, body.find('<', from) - from);
      for (const auto& [escape, plain] :
           {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
        for (std::size_t at = 0; (at = href.find(escape, at)) != std::string::npos; at += 1)
          href.replace(at, std::string_view(escape).size(), plain);
      }
      if (const std::size_t scheme = href.find("://"); scheme != std::string::npos)
        href = href.substr(std::min(href.find('/', scheme + 3), href.size()));
      out.back().href = href;
    }
  }
  return out;
}

// One request through the curl program, logged in as u1.
Outcome curl(const std::string& options, const std::string& target) {
  return run("curl -sS -g -u u1:secret " + options + " " + shell_word(target));
}

TEST_F(ShareProcessTest, CurlCarriesATreeThereAndBackUnchanged) {
  const fs::path source = *dir_ / "round-trip-source";
  const fs::path back = *dir_ / "round-trip-back";
  seed_tree(source);
  const std::string remote = "/share/docs/round-trip";
  const std::string status = "-o /dev/null -w '%{http_code}'";
  // Up: each folder made with MKCOL before what it holds, each file sent with PUT.
  ASSERT_EQ(curl("-X MKCOL " + status, url(remote)).output, "201");
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source)) {
    const fs::path relative = entry.path().lexically_relative(source);
    SCOPED_TRACE(relative.string());
    const std::string target = url(remote + "/" + encode_path(relative));
    if (entry.is_directory()) {
      EXPECT_EQ(curl("-X MKCOL " + status, target).output, "201");
    } else {
      EXPECT_EQ(curl("-T " + shell_word(entry.path().string()) + " " + status, target).output, "201");
    }
  }

  // Down, knowing nothing of the tree: each folder listed with PROPFIND Depth 1, the folders in it
  // walked, the files in it fetched with GET from the hrefs the listing gives.
  std::vector<std::pair<std::string, fs::path>> pending{{remote + "/", back}};
  fs::create_directories(back);
  std::size_t files = 0;
  while (!pending.empty()) {
    const auto [folder_href, local] = pending.back();
    pending.pop_back();
    SCOPED_TRACE(folder_href);
    const Outcome listing = curl("-f -X PROPFIND -H 'Depth: 1'", url(folder_href));
    ASSERT_EQ(listing.status, 0) << listing.output;
    const std::string folder = percent_decoded(folder_href);
    std::size_t selves = 0;
    for (const Listed& entry : listed_entries(listing.output)) {
      std::string name = percent_decoded(entry.href);
      if (name == folder) {
        ++selves;
        continue;
      }
      // Depth 1 lists the folder's own members only, each under the folder's href.
      ASSERT_TRUE(name.starts_with(folder)) << entry.href;
      name.erase(0, folder.size());
      if (entry.folder && name.ends_with('/')) name.pop_back();
      ASSERT_TRUE(!name.empty() && name.find('/') == std::string::npos) << entry.href;
      if (entry.folder) {
        fs::create_directory(local / name);
        pending.emplace_back(entry.href.ends_with('/') ? entry.href : entry.href + "/", local / name);
      } else {
        const Outcome got = curl("-f -o " + shell_word((local / name).string()), url(entry.href));
        EXPECT_EQ(got.status, 0) << entry.href << ": " << got.output;
        ++files;
      }
    }
    EXPECT_EQ(selves, 1u) << listing.output;
  }
  EXPECT_EQ(files, 5u);

  // Every file byte for byte, by an independent digest, on the way there and on the way back.
  const auto digests = [](const fs::path& root) {
    return run("cd '" + root.string() + "' && find . -type f -print0 | sort -z | xargs -0 b3sum").output;
  };
  EXPECT_EQ(digests(source), digests(back));
  EXPECT_EQ(digests(source), digests(*dir_ / "docs" / "round-trip"));
  EXPECT_NE(digests(source).find("naïve café.txt"), std::string::npos);
}

TEST_F(ShareProcessTest, CadaverPutsGetsMakesAndMoves) {
  if (run("which cadaver").status != 0) GTEST_SKIP() << "cadaver is not installed (bash scripts/setup)";
  const fs::path home = *dir_ / "cadaver-home";
  fs::create_directories(home);
  std::ofstream(home / ".netrc") << "machine 127.0.0.1 login u1 password secret\n";
  ::chmod((home / ".netrc").c_str(), 0600);
  std::ofstream(home / "local.txt") << "from cadaver";
  std::ofstream(home / "script")
      << "mkcol cad\ncd cad\nput local.txt\nmove local.txt renamed.txt\nget renamed.txt "
         "fetched.txt\nls\nquit\n";
  const Outcome r = run("cd '" + home.string() + "' && HOME='" + home.string() + "' cadaver -t '" +
                        url("/share/docs/") + "' < script");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(file("docs/cad/renamed.txt"), "from cadaver") << r.output;
  EXPECT_FALSE(fs::exists(*dir_ / "docs" / "cad" / "local.txt"));
  EXPECT_EQ(read_text(home / "fetched.txt"), "from cadaver") << r.output;
}

// A davfs2 mount held for the test's scope. The unmount waits for mount.davfs to end, since it sends
// what its cache still holds only then; a lazy unmount is the fallback, so that a stuck mount never
// outlives the test.
class DavfsMount {
 public:
  explicit DavfsMount(fs::path point) : point_(std::move(point)) {}
  DavfsMount(const DavfsMount&) = delete;
  DavfsMount& operator=(const DavfsMount&) = delete;
  ~DavfsMount() { unmount(); }

  // mount.davfs's output; a failed mount is not held.
  Outcome mount(const std::string& url, const fs::path& conf) {
    // Its output goes to a file: the daemon it leaves behind would otherwise hold the pipe open.
    const fs::path log = point_.string() + ".log";
    Outcome r = run("timeout 60 mount.davfs -o 'conf=" + conf.string() + "' '" + url + "' '" +
                    point_.string() + "' < /dev/null > '" + log.string() + "' 2>&1");
    r.output = read_text(log);
    held_ = r.status == 0 || run("mountpoint -q '" + point_.string() + "'").status == 0;
    return r;
  }
  // True once mount.davfs has ended within the bound (umount hands the mount to umount.davfs,
  // which waits for that).
  bool unmount() {
    if (!held_) return true;
    held_ = false;
    if (run("timeout 60 umount '" + point_.string() + "'").status == 0) return true;
    run("timeout 60 umount -l '" + point_.string() + "'");
    return false;
  }

 private:
  fs::path point_;
  bool held_ = false;
};

TEST_F(ShareProcessTest, ADavfsMountWritesMakesRenamesAndReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse in this machine";
  if (run("command -v mount.davfs").status != 0)
    GTEST_SKIP() << "mount.davfs is not installed (bash scripts/setup)";
  const fs::path work = *dir_ / "davfs";
  const fs::path point = work / "mnt";
  fs::create_directories(point);
  fs::create_directories(work / "cache");
  // mount.davfs wants the cache owned by the mounting user, yet fills it as its own user, who
  // reaches it through the group.
  if (const group* dav_group = ::getgrnam("davfs2")) {
    ::chown((work / "cache").c_str(), 0, dav_group->gr_gid);
    ::chmod((work / "cache").c_str(), 0770);
  }
  // Owner-only before the password is in it.
  const auto write_private = [](const fs::path& path, const std::string& text) {
    std::ofstream{path};
    ::chmod(path.c_str(), 0600);
    std::ofstream(path) << text;
  };
  write_private(work / "secrets", point.string() + " u1 secret\n");
  // No locks: a lock the share grants would outlive a failed run. No delay and a short refresh, so
  // that a write reaches the share when the file is closed and a change there is seen at once. Newer
  // kernels ask for directory entries 32 KiB at a time, which mount.davfs refuses (EINVAL) with its
  // default 16 KiB buffer.
  write_private(work / "davfs2.conf",
                "secrets " + (work / "secrets").string() + "\nuse_locks 0\ncache_dir " +
                    (work / "cache").string() +
                    "\ndelay_upload 0\ndir_refresh 1\nfile_refresh 1\nask_auth 0\nbuf_size 64\n");

  DavfsMount mount(point);
  // mount.davfs encodes the path itself (with lower-case hex digits).
  const Outcome mounted =
      mount.mount(url(std::string("/share/") + kUnicodeShare + "/"), work / "davfs2.conf");
  if (mounted.status != 0 && (mounted.output.find("ermission denied") != std::string::npos ||
                              mounted.output.find("ot permitted") != std::string::npos))
    GTEST_SKIP() << "this machine does not allow the mount: " << mounted.output;
  ASSERT_EQ(mounted.status, 0) << mounted.output;

  // Sorted, and the error in place of the names when the folder cannot be read.
  const auto names = [](const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      out.push_back(it->path().filename());
    if (error) return std::vector<std::string>{"error: " + error.message()};
    std::sort(out.begin(), out.end());
    return out;
  };
  // Bytes of every value, and a size that ends inside a block.
  std::string bytes(70001, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131u) ^ (i >> 8));
  const std::string name = "Grüße aus Köln.bin";
  const std::string folder = "Dossier été";
  std::ofstream(point / name, std::ios::binary) << bytes;
  ASSERT_TRUE(fs::create_directory(point / folder));
  fs::rename(point / name, point / folder / name);
  EXPECT_EQ(names(point / folder), std::vector<std::string>{name});
  EXPECT_EQ(fs::file_size(point / folder / name), bytes.size());
  // mount.davfs adds a "lost+found" of its own, which the share never sees.
  EXPECT_EQ(names(point), (std::vector<std::string>{folder, "lost+found", "résumé #1.txt"}));
  // Created before the mount, with "#" in its name, which the listing must send encoded.
  EXPECT_EQ(read_text(point / "résumé #1.txt"), "unicode");

  // A file made on the share's side after the mount is read through it.
  fs::create_directories(*dir_ / "unicode" / "vu du serveur");
  std::ofstream(*dir_ / "unicode" / "vu du serveur" / "côté serveur.txt") << "server side";
  std::string seen;
  eventually(
      [&] {
        seen = read_text(point / "vu du serveur" / "côté serveur.txt");
        return seen == "server side";
      },
      std::chrono::seconds(10));
  EXPECT_EQ(seen, "server side");

  EXPECT_TRUE(mount.unmount()) << "mount.davfs did not end within a minute";
  const fs::path server = *dir_ / "unicode";
  EXPECT_FALSE(fs::exists(server / name));
  EXPECT_EQ(read_text(server / folder / name), bytes);
  EXPECT_EQ(names(server / folder), std::vector<std::string>{name});
  fs::remove_all(server / folder);
  fs::remove_all(server / "vu du serveur");
}

// The daemon's resident memory in KiB, or its peak since the last reset.
long memory_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST_F(ShareProcessTest, ALargeUploadAndDownloadStayOutOfMemory) {
  const fs::path big = *dir_ / "big-upload.bin";
  constexpr std::uint64_t kSize = 256ull << 20;
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1u << 20, '\0');
    for (std::uint64_t i = 0; i < kSize / block.size(); ++i) {
      for (std::size_t k = 0; k < block.size(); k += 4096) block[k] = static_cast<char>(i + k);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // u2's stored password is a clear value of an older file, so the login computes no 64 MiB
  // hash and the peak below measures the transfer alone.
  const std::string auth = " -u u2:clear-two ";
  ASSERT_EQ(run("curl -s -o /dev/null" + auth + url("/share/docs/") + " -X PROPFIND -H 'Depth: 0'").status,
            0);
  std::ofstream("/proc/" + std::to_string(daemon_->pid) + "/clear_refs") << "5";  // peak := current
  const long before = memory_kib(daemon_->pid, "VmRSS");
  const Outcome put = run("curl -s -f -o /dev/null -w '%{http_code}'" + auth + "-T '" + big.string() + "' " +
                          url("/share/docs/big.bin"));
  EXPECT_EQ(put.output, "201");
  const Outcome get =
      run("curl -s -f" + auth + url("/share/docs/big.bin") + " | cmp - '" + big.string() + "'");
  EXPECT_EQ(get.status, 0) << get.output;
  const long peak = memory_kib(daemon_->pid, "VmHWM");
  EXPECT_LT(peak - before, 32 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
  EXPECT_EQ(fs::file_size(*dir_ / "docs2" / "big.bin"), kSize);
  fs::remove(*dir_ / "docs2" / "big.bin");
}

}  // namespace

namespace {

TEST_F(ShareProcessTest, ASavedChangeWaitsForTheRestart) {
  const std::string token = login_token(port_);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(fetch(url("/api/share_config")).status, 401);
  const HttpResponse before = fetch(url("/api/share_config"), "GET", "", {"Authorization: " + token});
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.body.find("$argon2"), std::string::npos);
  EXPECT_NE(before.body.find(R"("username":"u1","password_set":true)"), std::string::npos) << before.body;
  const HttpResponse saved =
      fetch(url("/api/share_config"), "POST",
            R"({"current_password":"test-pass","enabled":true,"users":[{"username":"u1","shares":[]},)"
            R"({"username":"u3","password":"three-3-3","shares":[{"name":"docs","root":")" +
                (*dir_ / "docs").string() + R"("}]}]})",
            {"Authorization: " + token, "Content-Type: application/json"});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"success":true,"restart_required":true})");
  // The running share keeps the settings it started with.
  EXPECT_EQ(fetch(url("/share/docs/a.txt"), "GET", "", {basic("u3", "three-3-3")}).status, 401);
  EXPECT_EQ(dav("GET", "/share/docs/a.txt").status, 200);
  EXPECT_EQ(dav("GET", "/share/pub/read.txt").status, 200);
}

}  // namespace

namespace {

TEST_F(ShareProcessTest, ACopyDoesNotFollowALinkBackToAnAncestor) {
  fs::create_directories(*dir_ / "docs" / "loop" / "inner");
  std::ofstream(*dir_ / "docs" / "loop" / "inner" / "f.txt") << "f";
  fs::create_directory_symlink("..", *dir_ / "docs" / "loop" / "inner" / "up");
  EXPECT_EQ(dav("COPY", "/share/docs/loop", "", {"Destination: /share/docs/loop-copy"}).status, 201);
  EXPECT_EQ(file("docs/loop-copy/inner/f.txt"), "f");
  EXPECT_FALSE(fs::exists(*dir_ / "docs" / "loop-copy" / "inner" / "up"));
  // Removing a folder removes the links in it, never what they lead to.
  fs::create_directory_symlink(*dir_ / "outside", *dir_ / "docs" / "loop" / "out");
  EXPECT_EQ(dav("DELETE", "/share/docs/loop").status, 204);
  EXPECT_FALSE(fs::exists(*dir_ / "docs" / "loop"));
  EXPECT_EQ(file("docs/a.txt"), "u1 docs");
  EXPECT_EQ(file("outside/secret.txt"), "outside secret");
}

}  // namespace

namespace {

// The daemon's own folder is no share: a share on it, on its settings, or on a link into them is
// refused when saved; one that the file names all the same serves nothing, and a share of a folder
// that holds the working folder serves everything but it.
TEST_F(ShareProcessTest, TheDaemonsOwnFolderIsNoShare) {
  const std::string token = login_token(port_);
  ASSERT_FALSE(token.empty());
  fs::create_directory_symlink(work() / "config", *dir_ / "outside" / "into-config");
  for (const fs::path& root : {work(), work() / "config", *dir_ / "outside" / "into-config"}) {
    const HttpResponse saved = fetch(
        url("/api/share_config"), "POST",
        R"({"current_password":"test-pass","enabled":true,"users":[{"username":"u9","password":"nine-nine-9",)"
        R"("shares":[{"name":"keys","root":")" +
            root.string() + R"("}]}]})",
        {"Authorization: " + token, "Content-Type: application/json"});
    EXPECT_EQ(saved.status, 400) << root;
    EXPECT_EQ(
        saved.body,
        R"({"error":"A shared folder may not lie in the program's working folder, which holds its settings and keys"})");
  }
  fs::remove(*dir_ / "outside" / "into-config");
  // The user's name as a JSON string: the other users' password hashes are random base64, which
  // holds the two letters "u9" now and then.
  EXPECT_EQ(read_text(work() / "config" / "share_config.json").find(R"("u9")"), std::string::npos);

  struct Case {
    const char* method;
    std::string path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"GET", "/share/keys/login_token.key", {}, 403},
      {"GET", "/share/keys/config.json", {}, 403},
      {"PROPFIND", "/share/keys/", {"Depth: 1"}, 403},
      {"PUT", "/share/keys/update_signing_key", {}, 403},
      {"GET", "/share/home/work/config/login_token.key", {}, 403},
      {"GET", "/share/home/work/certs/key.key", {}, 403},
      {"PROPFIND", "/share/home/work/", {"Depth: 1"}, 403},
      {"PUT", "/share/home/work/config/update_signing_key", {}, 403},
      {"PUT", "/share/home/work/VandrelleNative", {}, 403},
      {"MKCOL", "/share/home/work/planted", {}, 403},
      {"COPY", "/share/home/work/config", {"Destination: /share/home/stolen"}, 403},
      {"MOVE", "/share/home/work", {"Destination: /share/home/moved"}, 403},
      {"DELETE", "/share/home/work", {}, 403},
      {"LOCK", "/share/home/work/config/new-lock", {}, 403},
      {"GET", "/share/home/docs/a.txt", {}, 200},
      {"PROPFIND", "/share/home/", {"Depth: 1"}, 207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::string body = std::string(c.method) == "PUT" ? "planted" : "";
    if (std::string(c.method) == "LOCK")
      body =
          "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
          "<D:locktype><D:write/></D:locktype></D:lockinfo>";
    const HttpResponse r = u4(c.method, c.path, body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find("-----BEGIN"), std::string::npos);
  }
  for (const char* planted : {"config/update_signing_key", "VandrelleNative", "planted", "config/new-lock"})
    EXPECT_FALSE(fs::exists(work() / planted)) << planted;
  EXPECT_FALSE(fs::exists(*dir_ / "stolen"));
  EXPECT_TRUE(fs::exists(work() / "config" / "login_token.key"));
}

// A PUT replaces a file only once its body is whole: a client that drops after 2 MB of 10 MB, and a
// disk that fills up, leave the old file byte for byte and nothing beside it.
TEST_F(ShareProcessTest, AnInterruptedOrFullPutLeavesTheOldFile) {
  std::string old_bytes(1u << 20, '\0');
  for (std::size_t i = 0; i < old_bytes.size(); ++i) old_bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(*dir_ / "docs" / "keep.bin", std::ios::binary) << old_bytes;
  const auto listing = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto docs_before = listing(*dir_ / "docs");

  // Cut off: a declared 10 MB of which 2 MB come before the client goes away.
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head = "PUT /share/docs/keep.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             basic("u1", "secret") + "\r\nContent-Length: " + std::to_string(10u << 20) +
                             "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string part(2u << 20, 'n');
    for (std::size_t sent = 0; sent < part.size();) {
      const ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // The next request on the share waits for nothing of the broken one; the file is as it was.
  ASSERT_TRUE(eventually([&] { return dav("GET", "/share/docs/keep.bin").body == old_bytes; },
                         std::chrono::seconds(10)));
  EXPECT_EQ(read_text(*dir_ / "docs" / "keep.bin"), old_bytes);
  EXPECT_EQ(listing(*dir_ / "docs"), docs_before);
  // A whole body replaces it, as before.
  ASSERT_EQ(dav("PUT", "/share/docs/keep.bin", "whole").status, 204);
  EXPECT_EQ(file("docs/keep.bin"), "whole");

  if (!small_disk_) GTEST_SKIP() << "no small disk for the full-disk case (needs root)";
  const fs::path small = *dir_ / "small";
  std::ofstream(small / "old.bin", std::ios::binary) << old_bytes;
  {
    // Leave about half a megabyte free on the 4 MB disk.
    std::ofstream filler(small / "filler", std::ios::binary);
    const std::string block(64u << 10, 'f');
    while (fs::space(small).available > (512u << 10) && filler.write(block.data(), block.size()).flush()) {
    }
  }
  const auto small_before = listing(small);
  const HttpResponse full = u4("PUT", "/share/small/old.bin", std::string(2u << 20, 'z'));
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(read_text(small / "old.bin"), old_bytes);
  EXPECT_EQ(listing(small), small_before);
  EXPECT_EQ(u4("PUT", "/share/small/old.bin", "fits").status, 204);
  EXPECT_EQ(read_text(small / "old.bin"), "fits");
}

// A hundred wrong passwords from one address hold that address only: the owner's session from
// another address goes on without waiting for their checks, a fresh login too, and the burst is
// logged once, without any password.
TEST_F(ShareProcessTest, WrongBasicLoginsDelayNoRightOne) {
  const std::string owner = "127.0.0.2";
  const auto propfind_from = [&](const std::string& from, const std::string& user,
                                 const std::string& password) {
    return fetch(url("/share/docs/"), "PROPFIND", "", {basic(user, password), "Depth: 0"}, 60, from).status;
  };
  ASSERT_EQ(propfind_from(owner, "u1", "secret"), 207);  // the owner's session starts
  std::atomic<int> wrong_refused{0};
  std::atomic<bool> flooding{true};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 10; ++t) {
    guessers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        wrong_refused += propfind_from("127.0.0.1", "u1", "wrong-" + std::to_string(t * 10 + i)) == 401;
    });
  }
  std::vector<long> took_ms;
  std::vector<long> statuses;
  std::thread right([&] {
    for (int i = 0; flooding && i < 50; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      statuses.push_back(propfind_from(owner, "u1", "secret"));
      took_ms.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
              .count());
    }
  });
  for (auto& g : guessers) g.join();
  flooding = false;
  right.join();
  EXPECT_EQ(wrong_refused.load(), 100);
  ASSERT_FALSE(took_ms.empty());
  // A login held by the throttle waits 1 s after the fourth failure and twice as long after each
  // one more: had the guesses counted against the owner, every request after the first few would
  // have waited 2 s or longer, so the median would too. One request on a loaded machine can take
  // that long to answer at all, which is why no single one is judged.
  for (std::size_t i = 0; i < took_ms.size(); ++i) EXPECT_EQ(statuses[i], 207) << "request " << i;
  std::vector<long> sorted = took_ms;
  std::ranges::sort(sorted);
  EXPECT_LT(sorted[sorted.size() / 2], 1000) << "median of " << sorted.size() << " requests";
  // A first login at a third address is checked in full, and not held either.
  const auto fresh = std::chrono::steady_clock::now();
  EXPECT_EQ(propfind_from("127.0.0.3", "u2", "clear-two"), 207);
  EXPECT_LT(std::chrono::steady_clock::now() - fresh, std::chrono::seconds(2));
  // The guessing address is held, for the right password too.
  EXPECT_EQ(propfind_from("127.0.0.1", "u1", "secret"), 401);
  const std::string log = read_text(daemon_->output);
  const std::string line =
      "WebDAV share: 4 failed logins for the user name \"u1\" from 127.0.0.1; further logins "
      "with it from there are delayed";
  const auto at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos);
  EXPECT_EQ(log.find("wrong-"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

}  // namespace
