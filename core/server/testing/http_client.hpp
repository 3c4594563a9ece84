// A blocking loopback HTTP(S) client for tests: one request per call, certificates not checked.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vandrelle::testing {

struct HttpResponse {
  long status = 0;                             // 0 when no answer came (connection refused, time-out)
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;
};

// `source_address` (an IP address of this machine, such as "127.0.0.7") is the address the request
// comes from; empty: the system's choice.
HttpResponse fetch(const std::string& url, const std::string& method = "GET", const std::string& body = "",
                   const std::vector<std::string>& headers = {}, long timeout_seconds = 20,
                   const std::string& source_address = "");

}  // namespace vandrelle::testing
