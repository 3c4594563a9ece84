// h3get: one request over HTTP/3 with this program's own client, for people and tests.
//   h3get [-i] [-X METHOD] [-d BODY] [-H "name: value"]... [--pin SHA256HEX] URL
// Writes the reply body to standard output (with -i the status line and header fields first) and
// ends with status 0 on any reply, 1 when no reply came.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/peer/peer_client.hpp"

int main(int argc, char** argv) {
  using namespace vandrelle::peer;
  PeerRequest request;
  request.version = HttpVersion::http3;
  request.total_limit = std::chrono::milliseconds(0);
  request.fresh_client = true;
  bool show_head = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-i") {
      show_head = true;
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
      request.url = std::string(arg);
    } else {
      std::fprintf(stderr, "usage: h3get [-i] [-X METHOD] [-d BODY] [-H 'name: value'] [--pin SHA256] URL\n");
      return 2;
    }
  }
  if (request.url.empty()) {
    std::fprintf(stderr, "usage: h3get [-i] [-X METHOD] [-d BODY] [-H 'name: value'] [--pin SHA256] URL\n");
    return 2;
  }
  auto reply = exchange(std::move(request), std::size_t{1} << 30);
  if (!reply) {
    std::fprintf(stderr, "h3get: %s\n", reply.error().message.c_str());
    return 1;
  }
  if (show_head) {
    std::printf("HTTP/3 %d\r\n", reply->status);
    for (const auto& [name, value] : reply->headers) std::printf("%s: %s\r\n", name.c_str(), value.c_str());
    std::printf("\r\n");
  }
  std::fwrite(reply->body.data(), 1, reply->body.size(), stdout);
  return 0;
}
