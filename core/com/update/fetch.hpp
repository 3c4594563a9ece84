// One HTTPS GET through the program's HTTP client: certificates always verified, https only
// (redirects included), connect and total time-outs, the body handed to a sink piece by piece as
// it arrives.
// Internal to the update feature.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelle::com::update::detail {

struct FetchOptions {
  std::string ca_file;  // trusted roots instead of the system's; empty for the system's
  std::vector<std::string> headers;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{60};
  std::uint64_t max_bytes = 0;  // 0: no limit
};

struct FetchFailure {
  enum class Kind : std::uint8_t { transport, http_status, sink, too_large } kind = Kind::transport;
  long status = 0;
  std::string reason;  // curl's or the sink's text; logged, never shown in a reply
};

// Answers the final status (below 400) after the whole body went through `sink`; a sink that
// answers false stops the transfer (Kind::sink). A status of 400 or more is Kind::http_status and
// the body is not passed on.
std::expected<long, FetchFailure> https_get(const std::string& url, const FetchOptions& options,
                                            const std::function<bool(std::string_view)>& sink);

// "{url}?ts={milliseconds since the epoch}" (0 before the epoch), which keeps caches out of the way.
std::string with_timestamp(std::string_view url);

}  // namespace vandrelle::com::update::detail
