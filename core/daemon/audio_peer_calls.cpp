/*
 * Turns one audio-search call into an HTTP exchange with a named peer. The returned function has
 * the registry build the request, adds the call's headers and body, sets the time limits and sends
 * it, at most twice. Nullopt means no request could be built, an error means the call was refused
 * or got no reply, and a reply of whatever HTTP status comes back as an answer.
 */
#include "core/daemon/audio_peer_calls.hpp"

#include <chrono>

#include "core/peer/messages.hpp"
#include "core/peer/peer_client.hpp"
#include "core/peer/registry.hpp"
#include "core/peer/remote_login.hpp"

namespace vandrelle::daemon {
namespace {

// The upload carries at most the query cache's limit; the reply holds at most the reader's limit.
constexpr std::size_t kMaxAudioReplyBytes = std::size_t{16'000'000} * 8 + (1u << 20);
// A peer's search plans, decodes and matches: as long as the search's own deadline.
constexpr std::chrono::milliseconds kAudioPeerLimit{300'000};

}  // namespace

com::audio_search::AudioPeerSend audio_peer_send(std::shared_ptr<peer::RemoteRegistry> registry) {
  return [registry](const std::string& name, const com::audio_search::AudioPeerCall& call)
             -> std::optional<
                 std::expected<com::audio_search::AudioPeerAnswer, com::audio_search::AudioSearchError>> {
    if (!registry) return std::nullopt;
    auto request = peer::request_to_peer(*registry, name, call.method, call.path);
    if (!request) return std::nullopt;
    // Checked before the first exchange, so a refused request never leaves; plain HTTP to loopback
    // passes because it stays on this machine.
    if (peer::is_plain_http_url(request->url) && !peer::is_loopback_url(request->url))
      return com::audio_search::audio_failure(com::audio_search::AudioSearchFailure::transport,
                                              name + ": refusing to send the login token over plain HTTP");
    for (const auto& header : call.headers) request->headers.push_back(header);
    if (!call.body.empty()) request->body = call.body;
    request->total_limit = kAudioPeerLimit;
    request->connect_limit = std::chrono::milliseconds(10'000);
    request->idle_limit = std::chrono::seconds(0);
    // Not moved here, because the retry below sends the same request again.
    auto reply = peer::exchange(*request, kMaxAudioReplyBytes);
    // Other failures are not retried: the peer may already have acted on the call.
    if (!reply && request->version == peer::HttpVersion::http3 &&
        (reply.error().kind == peer::PeerError::Kind::setup ||
         reply.error().message == peer::msg::kNoHttp3)) {
      request->version = peer::HttpVersion::ordinary;
      reply = peer::exchange(std::move(*request), kMaxAudioReplyBytes);
    }
    if (!reply)
      return com::audio_search::audio_failure(com::audio_search::AudioSearchFailure::transport,
                                              reply.error().message);
    // The 401 still reaches the caller as an answer; this call is not repeated.
    if (reply->status == 401) registry->token_refused(name);
    return com::audio_search::AudioPeerAnswer{reply->status, std::move(reply->body)};
  };
}

}  // namespace vandrelle::daemon
