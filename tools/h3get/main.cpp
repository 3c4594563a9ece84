// h3get: requests over HTTP/3 with this program's own client, for people, tests and the bench.
//   h3get [-i] [-n N] [-X METHOD] [-d BODY] [-H "name: value"]... [--pin SHA256HEX] URL [URL...]
// Each URL is asked N times (default 1), in order, all over one kept QUIC connection (the URLs name
// one origin). Writes the reply bodies to standard output one after another (with -i each status
// line and header fields before its body) and ends with status 0 when every request got a reply,
// 1 when one did not (the requests after it are not sent).
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/peer/h3_client.hpp"
#include "core/peer/peer_client.hpp"

namespace {

constexpr char kUsage[] =
    "usage: h3get [-i] [-n N] [-X METHOD] [-d BODY] [-H 'name: value'] [--pin SHA256] URL [URL...]\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace vandrelle::peer;
  PeerRequest request;
  request.version = HttpVersion::http3;
  request.total_limit = std::chrono::milliseconds(0);
  request.fresh_client = true;
  bool show_head = false;
  int repeat = 1;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-i") {
      show_head = true;
    } else if (arg == "-n" && has_value) {
      const std::string_view n = argv[++i];
      if (std::from_chars(n.data(), n.data() + n.size(), repeat).ptr != n.data() + n.size() || repeat < 1) {
        std::fputs(kUsage, stderr);
        return 2;
      }
    } else if (arg == "-X" && has_value) {
      request.method = argv[++i];
    } else if (arg == "-d" && has_value) {
      request.body = argv[++i];
      if (request.method == "GET") request.method = "POST";
    } else if (arg == "-H" && has_value) {
      const std::string line = argv[++i];
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const auto value = line.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(line.substr(0, colon),
                                   value == std::string::npos ? std::string() : line.substr(value));
    } else if (arg == "--pin" && has_value) {
      request.pin = {"peer", std::string(argv[++i])};
    } else if (!arg.starts_with('-')) {
      urls.emplace_back(arg);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (urls.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  H3Session session;
  for (const std::string& url : urls) {
    for (int round = 0; round < repeat; ++round) {
      PeerRequest one = request;
      one.url = url;
      auto reply = session.exchange(std::move(one), std::size_t{1} << 30);
      if (!reply) {
        std::fprintf(stderr, "h3get: %s\n", reply.error().message.c_str());
        return 1;
      }
      if (show_head) {
        std::printf("HTTP/3 %d\r\n", reply->status);
        for (const auto& [name, value] : reply->headers)
          std::printf("%s: %s\r\n", name.c_str(), value.c_str());
        std::printf("\r\n");
      }
      std::fwrite(reply->body.data(), 1, reply->body.size(), stdout);
    }
  }
  return 0;
}
