// Files through a real daemon and the real curl: byte ranges and whole files, uploads streamed to
// the route under their own limit (larger than the server's body limit, with "Expect:
// 100-continue"), refusals before any byte is written, and two uploads of one name at once.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/tests/daemon_harness.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/platform/shell_quote.hpp"
#include "core/server/testing/http_client.hpp"
#include "core/settings/config_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vandrelle::testing;

using vandrelle::platform::shell_single_quote;

// Checks that bytes survive the trip between disk and network in both directions. The fixture
// fills a drive folder with known content, writes a settings file, starts a daemon on two free
// ports and logs in, and each test then compares replies and stored files with the original bytes.
// Most requests go through a curl helper that joins body and status into one string; the last test
// writes to a raw socket, because it must decide where the stream is cut. Seeded generation gives
// the same bytes for a seed on every run, and different seeds tell two payloads apart.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// A file that cannot be opened yields an empty string rather than an error, so comparing it with a
// non-empty payload simply fails the expectation.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FilesProcessTest : public ::testing::Test {
 protected:
  // The daemon's working folder is "work"; the files it serves and takes lie beside it (nothing in
  // the working folder is served or taken).
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directories(work() / "config");
    fs::create_directories(dir_ / "drive" / "inbox");
    // The 100,000 bytes have offsets 0 to 99,999, which the range tests rely on. The temporary
    // stream closes at the end of the statement, so the file is complete before the daemon starts.
    std::ofstream(dir_ / "drive" / "big.bin", std::ios::binary) << random_bytes(100'000, 1);
    std::ofstream(dir_ / "drive" / "small.txt", std::ios::binary) << std::string(100, 's');
    vandrelle::settings::Config config = vandrelle::settings::first_start_config("test-pass");
    port_ = free_port();
    tls_port_ = free_port();
    config.port_http = port_;
    config.port_https = tls_port_;
    config.server_name = "server";
    config.drive_list = std::vector<std::string>{(dir_ / "drive").string()};
    config.instance_policy.allow_multi_vandrelle = true;
    // The settings must be on disk before the daemon starts, since they carry the ports the tests
    // will call. A failed ASSERT here ends SetUp, and the test body is then not run.
    ASSERT_TRUE(vandrelle::settings::save_config_file(work() / "config" / "config.json", config,
                                                      vandrelle::settings::ConfigLayout::kIndented));
    daemon_ = start_daemon(work(), "files");
    // Logging in has to wait until the daemon answers; on a timeout its own output is printed as
    // the reason.
    ASSERT_TRUE(wait_answer(base() + "/api/ver", std::chrono::seconds(30))) << read_text(daemon_.output);
    token_ = login_token(port_);
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    // A result of -1 after a zero wait is taken as still running. The pid must be positive,
    // because kill() treats 0 and -1 as groups of processes; waitpid then reaps the killed child.
    if (daemon_.pid > 0 && wait_exit(daemon_.pid, std::chrono::seconds(0)) == -1) {
      ::kill(daemon_.pid, SIGKILL);
      ::waitpid(daemon_.pid, nullptr, 0);
    }
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path work() const { return dir_ / "work"; }
  // "curl ..." with the token and the given arguments; the body, then the status on its own line.
  std::string curl(const std::string& args, bool with_token = true) {
    const std::string auth = with_token ? " -H " + shell_single_quote("Authorization: " + token_) : "";
    // The arguments are pasted into a shell command as they are, so callers quote every path and
    // URL themselves. curl expands the \n in the -w format, so an empty body with status 403 comes
    // back as "\n403". The time limit keeps a stalled transfer from hanging the test.
    return shell_output("curl -s --max-time 60" + auth + " -w '\\n%{http_code}' " + args);
  }
  std::string download_url(const fs::path& path) const {
    // The path is encoded twice so that it stays one route component after a first decoding: a
    // slash becomes %2F, then %252F.
    return base() + "/api/download/" + percent_component(percent_component(path.string()));
  }
  std::string upload_url(const fs::path& folder) const {
    return base() + "/api/upload/" + percent_component(percent_component(folder.string()));
  }

  vandrelle::base::testing::TempDir tmp_{"vandrelle-files-"};
  fs::path dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  Daemon daemon_;
  std::string token_;
};

TEST_F(FilesProcessTest, RangesThroughTheTransport) {
  const std::string big = read_file(dir_ / "drive" / "big.bin");
  const std::string first = curl("-r 0-8191 " + shell_single_quote(download_url(dir_ / "drive" / "big.bin")));
  // Both ends of a range are inclusive, so 0-8191 is 8192 bytes. EXPECT_TRUE on a comparison keeps
  // random binary out of the failure message, which shows only the size.
  EXPECT_TRUE(first == big.substr(0, 8192) + "\n206") << first.size();
  // A range in the middle of a file larger than one chunk ends where it should.
  const std::string middle =
      curl("-r 70000-99998 " + shell_single_quote(download_url(dir_ / "drive" / "big.bin")));
  // 99,998 - 70,000 + 1 is 29,999 bytes. The range stops one byte before the end of the file, so a
  // reply that ran on to the end would be one byte too long and fail.
  EXPECT_TRUE(middle == big.substr(70'000, 29'999) + "\n206") << middle.size();
  // An end beyond the file is cut to its last byte: the 100-byte file comes back whole, still as
  // 206.
  EXPECT_EQ(curl("-r 0-8191 " + shell_single_quote(download_url(dir_ / "drive" / "small.txt"))),
            std::string(100, 's') + "\n206");
  EXPECT_TRUE(curl(shell_single_quote(download_url(dir_ / "drive" / "big.bin"))) == big + "\n200");
  // Offset 100,000 equals the file size, one past the last byte, so no part of the range can be
  // served. fetch is used here because the reply's headers are needed.
  HttpResponse past = fetch(download_url(dir_ / "drive" / "big.bin"), "GET", "",
                            {"Authorization: " + token_, "Range: bytes=100000-"});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers["content-range"], "bytes */100000");
  // The daemon's own settings are never served.
  EXPECT_EQ(curl("-o /dev/null " + shell_single_quote(download_url(work() / "config" / "config.json"))),
            "\n403");
}

TEST_F(FilesProcessTest, UploadsStreamPastTheServersBodyLimit) {
  const fs::path inbox = dir_ / "drive" / "inbox";
  // This is 6 MiB, which puts the transport's limit at 2 MiB; the 3 MiB search request further
  // down exceeds it as well and must get 413.
  const std::string payload = random_bytes(6u << 20, 2);  // three times the transport's body limit
  std::ofstream(dir_ / "a.bin", std::ios::binary) << payload;
  const std::string file_arg =
      shell_single_quote("files=@" + (dir_ / "a.bin").string() + ";filename=sub/a.bin");
  // curl sends "Expect: 100-continue" for a body this size, and waits for the go-ahead.
  const std::string reply = curl("-F " + file_arg + " " + shell_single_quote(upload_url(inbox)));
  EXPECT_EQ(reply,
            "{\"results\":[{\"error\":null,\"relative_path\":\"sub/"
            "a.bin\",\"status\":\"success\",\"target_path\":\"" +
                (inbox / "sub" / "a.bin").string() + "\"}]}\n200");
  EXPECT_TRUE(read_file(inbox / "sub" / "a.bin") == payload);
  // The same over HTTPS (where the body is read through the connection's own executor).
  std::string tls_url = upload_url(inbox);
  // Only the scheme, host and port are swapped; the encoded route after them stays the same. The
  // -k below turns off certificate checks, so the result does not depend on which certificate the
  // daemon presents.
  tls_url.replace(0, base().size(), "https://127.0.0.1:" + std::to_string(tls_port_));
  const std::string over_tls =
      curl("-k -F " + shell_single_quote("files=@" + (dir_ / "a.bin").string() + ";filename=tls.bin") + " " +
           shell_single_quote(tls_url));
  EXPECT_NE(over_tls.find("\"status\":\"success\""), std::string::npos) << over_tls.substr(0, 300);
  EXPECT_TRUE(read_file(inbox / "tls.bin") == payload);
  // Other routes keep the small limit.
  EXPECT_EQ(fetch(base() + "/api/search", "POST", std::string(3u << 20, ' '),
                  {"Authorization: " + token_, "Content-Type: application/json"})
                .status,
            413);
  // Without a token nothing is read or written, and the connection stays usable for the next one.
  const std::string refused = curl(
      "-o /dev/null -F " + shell_single_quote("files=@" + (dir_ / "a.bin").string() + ";filename=x.bin") +
          " " + shell_single_quote(upload_url(inbox)),
      false);
  EXPECT_EQ(refused, "\n401");
  // The status alone would not show that nothing reached the disk.
  EXPECT_FALSE(fs::exists(inbox / "x.bin"));
  // A link in the target leads nowhere.
  fs::create_directories(dir_ / "elsewhere");
  // The link sits inside the served drive but points outside it. If it were followed, sub2/y.bin
  // would appear as elsewhere/y.bin, which the emptiness check below would catch.
  fs::create_symlink(dir_ / "elsewhere", inbox / "sub2");
  const std::string linked =
      curl("-F " + shell_single_quote("files=@" + (dir_ / "a.bin").string() + ";filename=sub2/y.bin") + " " +
           shell_single_quote(upload_url(inbox)));
  EXPECT_NE(linked.find("\"status\":\"failed\""), std::string::npos) << linked.substr(0, 300);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(FilesProcessTest, TwoUploadsOfOneNewNameNeverOverwrite) {
  const fs::path inbox = dir_ / "drive" / "inbox";
  std::ofstream(dir_ / "one.bin", std::ios::binary) << random_bytes(3u << 20, 3);
  // Same size but another seed: the stored file can then be matched to one sender, and a mixture
  // of the two would match neither.
  std::ofstream(dir_ / "two.bin", std::ios::binary) << random_bytes(3u << 20, 4);
  std::string first, second;
  const auto send = [&](const char* source, std::string& out) {
    out = curl("-F " + shell_single_quote("files=@" + (dir_ / source).string() + ";filename=same.bin") + " " +
               shell_single_quote(upload_url(inbox)));
  };
  // std::thread copies its arguments, so std::ref is needed for the reply to land in the local
  // string. Each thread writes its own string, and both are read only after the joins.
  std::thread a(send, "one.bin", std::ref(first));
  std::thread b(send, "two.bin", std::ref(second));
  a.join();
  b.join();
  const bool first_won = first.find("\"success\"") != std::string::npos;
  const bool second_won = second.find("\"success\"") != std::string::npos;
  // On two bools this is an exclusive or: it fails if both uploads succeed and also if neither
  // does.
  EXPECT_NE(first_won, second_won) << first.substr(0, 300) << "\n" << second.substr(0, 300);
  EXPECT_NE((first_won ? second : first).find("\"skipped\""), std::string::npos);
  EXPECT_TRUE(read_file(inbox / "same.bin") == read_file(dir_ / (first_won ? "one.bin" : "two.bin")));
  // Neither the winner nor the skipped upload may leave its temporary file behind in the target
  // folder.
  for (const auto& entry : fs::directory_iterator(inbox))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".vandrelle-upload-")) << entry.path();
}

// A client that sends a chunked multipart upload in pieces with pauses between them (a chunk
// header cut in two among them) and answers the whole reply.
std::string trickle_upload(std::uint16_t port, const std::string& target, const std::string& token,
                           const std::string& name, const std::string& content) {
  const std::string boundary = "trickle42";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
                           "\"\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  std::string chunked;
  // Each piece is framed as its size in hex, the data and a line end. A full piece of 1000 bytes
  // starts with "3e8\r\n" and takes 1007 bytes on the wire; the last piece may be shorter.
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  // "Connection: close" is what ends the receive loop below, which reads until the peer closes.
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token +
                           "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // send() may take fewer bytes than offered, so the rest is offered again. MSG_NOSIGNAL turns a
  // closed peer into an error instead of a SIGPIPE that would end the test process; after an error
  // the reply is still read.
  const auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  send_all(head);
  // The cut at 3 sends "3e8" without its line end, splitting the first chunk header. 2500 falls
  // inside the third chunk's data, which starts at 2014, and 2503 makes a piece of three bytes.
  // The cuts must rise, so the framed body has to be longer than 2503 bytes.
  const std::size_t cuts[] = {3, 2500, 2503, chunked.size()};
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send_all(std::string_view(chunked).substr(from, cut - from));
    from = cut;
  }
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

TEST_F(FilesProcessTest, ATricklingChunkedUploadArrivesWhole) {
  const fs::path inbox = dir_ / "drive" / "inbox";
  const std::string content = random_bytes(5000, 5);
  const std::string target = "/api/upload/" + percent_component(percent_component(inbox.string()));
  const std::string reply = trickle_upload(port_, target, token_, "slow.bin", content);
  EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply.substr(0, 300);
  EXPECT_NE(reply.find("\"status\":\"success\""), std::string::npos) << reply.substr(0, 600);
  // Equality also shows that the chunk sizes and line ends were removed and no piece was lost at a
  // cut.
  EXPECT_TRUE(read_file(inbox / "slow.bin") == content);
}

}  // namespace
