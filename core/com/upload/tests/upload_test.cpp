#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/system_user.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/com/download/download_routes.hpp"
#include "core/com/upload/upload_route.hpp"
#include "core/http/multipart.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::com::upload {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

struct Field {
  std::string name;
  std::optional<std::string> filename;  // a file part when set
  std::string value;
  bool no_filename = false;  // a file part that names no file
};

constexpr std::string_view kBoundary = "----vandrelleBoundary42";

std::string form_body(const std::vector<Field>& fields) {
  std::string body;
  for (const Field& field : fields) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + field.name + "\"";
    if (field.filename) body += "; filename=\"" + *field.filename + "\"";
    if (field.filename || field.no_filename) body += "\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + field.value + "\r\n";
  }
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

struct Outcome {
  int status = 0;
  std::string body;
};

Outcome upload(const http::Handler& handler, const std::string& target, const std::string& body,
               std::string content_type = "multipart/form-data; boundary=" + std::string(kBoundary)) {
  http::HttpRequest request;
  request.method = http::Method::post;
  request.headers.add("Content-Type", content_type);
  request.body = body;
  http::HttpReply reply;
  http::RequestContext context{request, reply, {}, {}};
  context.params.push("path", target);
  handler(context);
  return {reply.status, reply.body()};
}

std::string item(std::string_view relative, const std::string& target, std::string_view status,
                 std::string_view error = "") {
  const std::string err = error.empty() ? "null" : "\"" + std::string(error) + "\"";
  return "{\"error\":" + err + ",\"relative_path\":\"" + std::string(relative) + "\",\"status\":\"" +
         std::string(status) + "\",\"target_path\":\"" + target + "\"}";
}

TEST(UploadTest, NamesAreReducedInsideTheTarget) {
  TempDir dir;
  const std::string t = (dir / "target").string();
  fs::create_directories(t);
  const http::Handler handler = upload_handler({});
  const auto first = upload(handler, t,
                            form_body({{"dirs", {}, "  "},
                                       {"dirs", {}, ".."},
                                       {"dirs", {}, "made/deep"},
                                       {"files", "sub/a.txt", "A"},
                                       {"files", "../../b.txt", "B"},
                                       {"files", "/abs/c.txt", "C"},
                                       {"files", "x\\y\\d.txt", "D"},
                                       {"files", "sub/../e.txt", "E"},
                                       {"files", "C:", "F"},
                                       {"files", "", "G", true},
                                       {"other", {}, "ignored"}}));
  EXPECT_EQ(first.status, 200);
  const std::string expected =
      "{\"results\":[" + item("", "", "failed", "Invalid relative path") + "," +
      item("..", "", "failed", "Invalid relative path") + "," +
      item("made/deep", t + "/made/deep", "success") + "," + item("sub/a.txt", t + "/sub/a.txt", "success") +
      "," + item("b.txt", t + "/b.txt", "success") + "," + item("abs/c.txt", t + "/abs/c.txt", "success") +
      "," + item("x/y/d.txt", t + "/x/y/d.txt", "success") + "," +
      item("sub/e.txt", t + "/sub/e.txt", "success") + "," +
      item("C:", "", "failed", "Invalid relative path") + "," +
      item("upload.bin", t + "/upload.bin", "success") + "]}";
  EXPECT_EQ(first.body, expected);
  EXPECT_EQ(read_file(dir / "target/sub/a.txt"), "A");
  EXPECT_EQ(read_file(dir / "target/x/y/d.txt"), "D");
  EXPECT_TRUE(fs::is_directory(dir / "target/made/deep"));
  EXPECT_FALSE(fs::exists(dir / "b.txt"));
  // No staging file is left behind.
  for (const auto& entry : fs::directory_iterator(t))
    EXPECT_FALSE(entry.path().filename().string().starts_with("."));

  // Again: nothing is replaced.
  const auto again = upload(handler, t, form_body({{"dirs", {}, "made"}, {"files", "sub/a.txt", "changed"}}));
  EXPECT_EQ(again.body, "{\"results\":[" + item("made", t + "/made", "skipped") + "," +
                            item("sub/a.txt", t + "/sub/a.txt", "skipped") + "]}");
  EXPECT_EQ(read_file(dir / "target/sub/a.txt"), "A");
}

TEST(UploadTest, LinksInsideTheTargetAreNeverFollowed) {
  TempDir dir;
  fs::create_directories(dir / "target/inner");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", dir / "target/out");
  fs::create_symlink(dir / "target/inner", dir / "target/sub");  // even to a folder inside the target
  const std::string t = (dir / "target").string();
  const auto reply =
      upload(upload_handler({}), t,
             form_body({{"dirs", {}, "out/new"}, {"files", "out/x.txt", "X"}, {"files", "sub/y.txt", "Y"}}));
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"relative_path\":\"out/new\",\"status\":\"failed\""), std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find("\"error\":\"Failed to create folder: "), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("\"relative_path\":\"sub/y.txt\",\"status\":\"failed\""), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_TRUE(fs::is_empty(dir / "target/inner"));
}

TEST(UploadTest, RequestRefusals) {
  TempDir dir;
  write_file(dir / "file.txt", "x");
  fs::create_directories(dir / "config");
  const http::Handler handler = upload_handler({platform::WorkFolder(dir / "config")});
  const std::string ok = form_body({{"files", "a.txt", "A"}});
  struct Case {
    std::string target, body, type;
    int status;
    std::string reply;
  };
  const std::string multipart = "multipart/form-data; boundary=" + std::string(kBoundary);
  const std::vector<Case> cases = {
      {"", ok, multipart, 400, "{\"error\":\"Path is empty\"}"},
      {(dir / "file.txt").string(), ok, multipart, 400, "{\"error\":\"Path is not a directory\"}"},
      {(dir / "missing").string(), ok, multipart, 400, "{\"error\":\"Path is not a directory\"}"},
      {dir.path().string(), "{}", "application/json", 400, "{\"error\":\"Invalid multipart form\"}"},
      {dir.path().string(),
       "--" + std::string(kBoundary) +
           "\r\nContent-Disposition: form-data; name=\"files\"; "
           "filename=\"cut.txt\"\r\n\r\nno end",
       multipart, 400, "{\"error\":\"Invalid multipart form\"}"},
      {dir.path().string(), form_body({}), multipart, 400, "{\"error\":\"No files provided\"}"},
      {dir.path().string(), "dirs=one&dirs=two%2Fthree&x=1", "application/x-www-form-urlencoded", 200, ""},
      {(dir / "config").string(), ok, multipart, 403, "{\"error\":\"Access denied\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.type);
    const auto reply = upload(handler, c.target, c.body, c.type);
    EXPECT_EQ(reply.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "two/three"));
  EXPECT_FALSE(fs::exists(dir / "cut.txt"));
  EXPECT_TRUE(fs::is_empty(dir / "config"));
}

// Nothing lands in the working folder: not as the target, not through a link to it, and not as
// an item below a target that holds it, whatever its name says.
TEST(UploadTest, NothingLandsInTheWorkingFolder) {
  TempDir dir;
  fs::create_directories(dir / "work" / "config");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "work" / "config", dir / "elsewhere" / "into-config");
  const http::Handler handler = upload_handler({platform::WorkFolder(dir / "work")});
  for (const fs::path& target : {dir / "work", dir / "work" / "config", dir / "elsewhere" / "into-config"}) {
    EXPECT_EQ(upload(handler, target.string(), form_body({{"files", "update_signing_key", "K"}})).body,
              "{\"error\":\"Access denied\"}")
        << target;
  }
  const std::string t = dir.path().string();
  const auto reply = upload(handler, t,
                            form_body({{"files", "work/config/update_signing_key", "K"},
                                       {"files", "work/certs/evil.pem", "P"},
                                       {"dirs", std::nullopt, "work/static/new"},
                                       {"files", "fine/a.txt", "A"}}));
  EXPECT_EQ(reply.status, 200);
  const std::string denied = "Permission denied (os error 13)";
  EXPECT_EQ(reply.body, "{\"results\":[" +
                            item("work/static/new", t + "/work/static/new", "failed",
                                 "Failed to create folder: " + denied) +
                            "," +
                            item("work/config/update_signing_key", t + "/work/config/update_signing_key",
                                 "failed", "Failed to create folder: " + denied) +
                            "," +
                            item("work/certs/evil.pem", t + "/work/certs/evil.pem", "failed",
                                 "Failed to create folder: " + denied) +
                            "," + item("fine/a.txt", t + "/fine/a.txt", "success") + "]}");
  EXPECT_TRUE(fs::is_empty(dir / "work" / "config"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "work"), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(dir / "fine" / "a.txt"), "A");
}

TEST(UploadTest, ConcurrentUploadsOfOneNameNeverOverwrite) {
  TempDir dir;
  const std::string t = dir.path().string();
  const http::Handler handler = upload_handler({});
  for (int round = 0; round < 20; ++round) {
    const std::string name = "race" + std::to_string(round) + ".bin";
    const std::string a(200'000, 'a'), b(200'000, 'b');
    Outcome ra, rb;
    std::thread first([&] { ra = upload(handler, t, form_body({{"files", name, a}})); });
    std::thread second([&] { rb = upload(handler, t, form_body({{"files", name, b}})); });
    first.join();
    second.join();
    const bool a_won = ra.body.find("\"success\"") != std::string::npos;
    const bool b_won = rb.body.find("\"success\"") != std::string::npos;
    EXPECT_NE(a_won, b_won) << ra.body << rb.body;
    EXPECT_NE((a_won ? rb : ra).body.find("\"skipped\""), std::string::npos);
    EXPECT_EQ(read_file(dir / name), a_won ? a : b);
  }
}

TEST(MultipartReaderTest, PiecesAcrossReadsAndNames) {
  // Delimiters and header blocks split across reads of one byte still parse.
  const std::string body =
      "preamble\r\n" + form_body({{"files", "a.txt", std::string(5000, 'q') + "\r\n--x"}, {"dirs", {}, "d"}});
  std::size_t offset = 0;
  http::RequestBodySource trickle = [&](char* data,
                                        std::size_t) -> std::expected<std::size_t, http::BodyError> {
    if (offset == body.size()) return 0;
    data[0] = body[offset++];
    return 1;
  };
  http::MultipartReader reader(trickle, std::string(kBoundary));
  auto part = reader.next_part();
  ASSERT_TRUE(part && *part);
  EXPECT_EQ((*part)->filename, "a.txt");
  std::string content;
  ASSERT_TRUE(reader.read_content([&](std::string_view p) -> std::expected<void, http::MultipartError> {
    content += p;
    return {};
  }));
  EXPECT_EQ(content, std::string(5000, 'q') + "\r\n--x");
  part = reader.next_part();
  ASSERT_TRUE(part && *part);
  EXPECT_EQ((*part)->name, "dirs");
  part = reader.next_part();  // skips the unread content
  ASSERT_TRUE(part);
  EXPECT_FALSE(*part);

  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary=\"q r\""), "q r");
  EXPECT_EQ(http::multipart_boundary("text/plain; boundary=x"), std::nullopt);
}

TEST(MultipartReaderTest, FailuresSayWhichSideBroke) {
  // The routes answer a broken connection, a malformed body and their own refusal differently,
  // so each must keep its kind and, for the source and the sink, their own text.
  using Kind = http::MultipartError::Kind;
  const std::string good = form_body({{"files", "a.txt", "abc"}});
  struct Case {
    std::string body;
    bool source_fails;
    bool sink_refuses;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"no delimiter at all", false, false, Kind::malformed, "no multipart delimiter"},
      {"--" + std::string(kBoundary) + "\r\nContent-Disposition: attachment\r\n\r\nx", false, false,
       Kind::malformed, "not form data"},
      {"--" + std::string(kBoundary) + "\r\nX: " + std::string(20000, 'h'), false, false, Kind::too_large,
       "part headers too large"},
      {good, true, false, Kind::source, "connection reset"},
      {good, false, true, Kind::sink, "disk full"},
  };
  for (const Case& c : cases) {
    std::size_t offset = 0;
    http::RequestBodySource source = [&](char* data,
                                         std::size_t size) -> std::expected<std::size_t, http::BodyError> {
      if (c.source_fails) return http::body_failure(http::BodyError::Kind::stopped, "connection reset");
      const std::size_t n = std::min(size, c.body.size() - offset);
      std::memcpy(data, c.body.data() + offset, n);
      offset += n;
      return n;
    };
    http::MultipartReader reader(source, std::string(kBoundary));
    auto part = reader.next_part();
    std::optional<http::MultipartError> error;
    if (!part) {
      error = part.error();
    } else {
      ASSERT_TRUE(*part) << c.message;
      auto read = reader.read_content([&](std::string_view) -> std::expected<void, http::MultipartError> {
        if (c.sink_refuses) return http::sink_refusal("disk full");
        return {};
      });
      if (!read) error = read.error();
    }
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->kind, c.kind) << c.message;
    EXPECT_EQ(error->message, c.message);
  }
}

// As root, the file routes act for the real user behind sudo: what they cannot read is refused,
// and what is uploaded belongs to them.
TEST(UploadTest, ActsWithTheRealUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(
      base::testing::ensure_system_user("vandrelle-upl", "--no-create-home --shell /usr/sbin/nologin"));
  const auto user = platform::lookup_user_by_name("vandrelle-upl");
  ASSERT_TRUE(user);
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  fs::create_directories(dir / "mine");
  ASSERT_EQ(::chown((dir / "mine").c_str(), user->uid, user->gid), 0);
  fs::create_directories(dir / "roots");
  write_file(dir / "secret.txt", "s");
  fs::permissions(dir / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
  write_file(dir / "open.txt", "o");
  ::setenv("SUDO_UID", std::to_string(user->uid).c_str(), 1);
  ::setenv("SUDO_GID", std::to_string(user->gid).c_str(), 1);
  ::setenv("SUDO_USER", "vandrelle-upl", 1);

  const auto ok = upload(upload_handler({}), (dir / "mine").string(), form_body({{"files", "n/a.txt", "A"}}));
  EXPECT_NE(ok.body.find("\"success\""), std::string::npos) << ok.body;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "mine/n/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user->uid);
  ASSERT_EQ(::stat((dir / "mine/n").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user->uid);
  // A root-owned folder the user may not write to takes nothing.
  const auto refused =
      upload(upload_handler({}), (dir / "roots").string(), form_body({{"files", "b.txt", "B"}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(fs::is_empty(dir / "roots"));

  const http::Handler download = download::download_handler({});
  const auto fetch = [&](const fs::path& path) {
    http::HttpRequest request;
    http::HttpReply reply;
    http::RequestContext context{request, reply, {}, {}};
    context.params.push("path", path.string());
    download(context);
    return reply.status;
  };
  EXPECT_EQ(fetch(dir / "secret.txt"), 403);
  EXPECT_EQ(fetch(dir / "open.txt"), 200);
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  ::unsetenv("SUDO_USER");
  // The thread is root again.
  EXPECT_EQ(fetch(dir / "secret.txt"), 200);
}

}  // namespace
}  // namespace vandrelle::com::upload
