#include "core/http/url_origin.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vandrelle::http {
namespace {

TEST(UrlOriginTest, FillsTheDefaultPortAndRefusesWhatIsNoWebOrigin) {
  struct Case {
    std::string url;
    std::optional<UrlOrigin> origin;
  };
  const Case cases[] = {
      // A web view writes the default port as nothing; written or not, it is the same origin.
      {"http://127.0.0.1/", UrlOrigin{"http", "127.0.0.1", 80}},
      {"http://127.0.0.1:80/search?q=a#x", UrlOrigin{"http", "127.0.0.1", 80}},
      {"http://127.0.0.1", UrlOrigin{"http", "127.0.0.1", 80}},
      {"https://localhost", UrlOrigin{"https", "localhost", 443}},
      {"https://localhost:443/", UrlOrigin{"https", "localhost", 443}},
      // The other scheme's default is just a port.
      {"http://127.0.0.1:443", UrlOrigin{"http", "127.0.0.1", 443}},
      {"HTTP://LocalHost:8080?x", UrlOrigin{"http", "localhost", 8080}},
      {"http://[::1]:8080/", UrlOrigin{"http", "::1", 8080}},
      {"http://[::1]", UrlOrigin{"http", "::1", 80}},
      {"http://127.0.0.1:65535#top", UrlOrigin{"http", "127.0.0.1", 65535}},
      // No web origin, or one that hides its host.
      {"vandrelle://localhost/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"about:blank", std::nullopt},
      {"http://", std::nullopt},
      {"http:///x", std::nullopt},
      {"http://127.0.0.1:8080@evil.example/", std::nullopt},
      {"http://user@127.0.0.1/", std::nullopt},
      {"http://127.0.0.1:/", std::nullopt},
      {"http://127.0.0.1:0/", std::nullopt},
      {"http://127.0.0.1:65536/", std::nullopt},
      {"http://127.0.0.1:080800/", std::nullopt},
      {"http://127.0.0.1:80x/", std::nullopt},
      {"http://127.0.0.1:-80/", std::nullopt},
      {"http://[::1:8080/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace vandrelle::http
