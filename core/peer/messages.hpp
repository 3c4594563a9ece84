// Every fixed text of the remote-server logins and the forwarding, in one place.
#pragma once

#include <string_view>

namespace vandrelle::peer::msg {

// --- Replies and lines of the login routes and the forwarding.
inline constexpr std::string_view kProxyKeyUnregistered = "proxy key unregistered";
inline constexpr std::string_view kLoginFailedLine = "login_to_remote_server failed: ";
inline constexpr std::string_view kLoginJoinFailedLine = "login_to_remote_server join failed: ";
// {name}, {base_url}, {error}
inline constexpr std::string_view kHttp3Fallback = "HTTP/3 login failed for {} ({}), fallback to HTTP/2: {}";
// {status code} {reason}
inline constexpr std::string_view kRemoteLoginFailed = "remote login failed: {} {}";
// {h3 error}, {h2 error}
inline constexpr std::string_view kRemoteLoginFailedBoth = "remote login failed (h3 and h2): h3={}, h2={}";

// --- This client's own error texts.
inline constexpr std::string_view kErrorSendingRequest = "error sending request for url (";
inline constexpr std::string_view kErrorReadingBody = "error reading response body for url (";
inline constexpr std::string_view kErrorDecodingBody = "error decoding response body: ";
inline constexpr std::string_view kBodyTooLarge = "response body too large for url (";
inline constexpr std::string_view kNoClient = "the HTTP client could not be built";
inline constexpr std::string_view kNoHttp3 = "HTTP/3 is not available in this build's HTTP client";
// {server name}
inline constexpr std::string_view kCertificateMismatch =
    "the certificate of remote server {} differs from the one recorded when it was registered";
inline constexpr std::string_view kPinnedButPlain =
    "remote server {} was registered over HTTPS; plain HTTP is refused for it";
inline constexpr std::string_view kBlankName = "the server name is blank";
// {base_url}
inline constexpr std::string_view kPlainHttpRemote =
    "plain HTTP sends the password in the clear; use https:// for {} (plain HTTP only on a loopback address)";

}  // namespace vandrelle::peer::msg
