/*
 * Checks how an upload path is reduced to a relative one and how the x-proxy step is taken out of
 * a query string.
 */
#include "core/http/request_paths.hpp"

#include <gtest/gtest.h>

namespace vandrelle::http {
namespace {

std::string join(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : "&") + std::string(p);
  return out;
}

TEST(RequestPathsTest, UploadPathTable) {
  struct Case {
    std::string in, out;
  };
  // Backslashes split like slashes. Pieces are trimmed, then empty, "." and ".." pieces and those
  // with a colon, such as "C:", are dropped; "..." is an ordinary name and stays.
  const Case cases[] = {
      {"..\\..\\etc\\passwd", "etc/passwd"},
      {"C:\\Users\\ann\\report.txt", "Users/ann/report.txt"},
      {"/var/tmp/x", "var/tmp/x"},
      {"a/./b//c/", "a/b/c"},
      {"a / b", "a/b"},
      {"   /x", "x"},
      {"\xE3\x80\x80"
       "a\xE3\x80\x80/b",
       "a/b"},  // ideographic spaces are white space too
      {"...", "..."},
      {"a:b/c", "c"},
      {"", ""},
      {"//./../ /", ""},
      {"dir/\xE6\x96\x87.txt", "dir/\xE6\x96\x87.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_relative_upload_path(c.in), c.out) << c.in;
}

TEST(RequestPathsTest, ProxyQueryStep) {
  EXPECT_EQ(join(strip_proxy_query_step("a=1&x-proxy=srv&b=2")), "a=1&b=2");
  EXPECT_EQ(join(strip_proxy_query_step("x-proxy=srv")), "");
  // Only the exact lower-case name followed by "=" is removed.
  EXPECT_EQ(join(strip_proxy_query_step("x-proxy&X-Proxy=a")), "x-proxy&X-Proxy=a");
}

}  // namespace
}  // namespace vandrelle::http
