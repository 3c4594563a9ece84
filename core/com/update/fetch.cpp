/*
 * Streams one HTTPS GET into the caller's sink and sorts every way it can end into a status or one
 * FetchFailure kind. The piece callback notes in local flags why it stopped, and the checks after
 * the transfer read those flags.
 */
#include "core/com/update/fetch.hpp"

#include <algorithm>

#include "core/peer/http_client/http_client.hpp"

namespace vandrelle::com::update::detail {

// Appends plainly, so the address must not have a query yet. A clock at 1.5 s after the epoch
// gives "?ts=1500".
std::string with_timestamp(std::string_view url) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long millis =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  return std::string(url) + "?ts=" + std::to_string(millis);
}

std::expected<long, FetchFailure> https_get(const std::string& url, const FetchOptions& options,
                                            const std::function<bool(std::string_view)>& sink) {
  peer::HttpOptions request;
  request.url = url;
  request.header_lines = options.headers;
  // The addresses are https by construction; a redirect may not lead anywhere else either.
  request.protocols = "https";
  request.redirect_protocols = "https";
  request.max_redirects = 5;
  request.tls = peer::TlsCheck::chain;
  request.ca_file = options.ca_file;
  request.connect_limit = options.connect_timeout;
  request.total_limit = options.total_timeout;
  std::uint64_t received = 0;
  bool too_large = false;
  bool sink_stopped = false;
  // Bodies of error statuses are dropped: they are the server's error page, not the document
  // asked for.
  auto fetched = peer::http_fetch(request, [&](std::string_view piece, long status) {
    if (status >= 400) return true;
    received += piece.size();
    // Counted before the sink sees the piece: with a limit of 100, pieces of 60 and 50 bytes pass
    // on only the first. A body of exactly 100 bytes is accepted.
    if (options.max_bytes != 0 && received > options.max_bytes) {
      too_large = true;
      return false;
    }
    if (!sink(piece)) {
      sink_stopped = true;
      return false;
    }
    return true;
  });
  if (!fetched)
    return std::unexpected(
        FetchFailure{FetchFailure::Kind::transport, 0, std::move(fetched.error().message)});
  const long status = fetched->status;
  // The two flags are tested before `transferred`, so that a stop requested by the callback is not
  // reported as a transport failure.
  if (too_large)
    return std::unexpected(FetchFailure{FetchFailure::Kind::too_large, status, "body too large"});
  if (sink_stopped) return std::unexpected(FetchFailure{FetchFailure::Kind::sink, status, "sink stopped"});
  if (!fetched->transferred)
    return std::unexpected(FetchFailure{FetchFailure::Kind::transport, status, std::move(fetched->error)});
  // Tested last: an error status counts only when its reply arrived whole, otherwise the failure
  // is transport.
  if (status >= 400)
    return std::unexpected(
        FetchFailure{FetchFailure::Kind::http_status, status, "status " + std::to_string(status)});
  return status;
}

}  // namespace vandrelle::com::update::detail
