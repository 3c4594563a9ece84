// Forwarding a request to a remote server: the "x-proxy" step of the forwarding routes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/http/router.hpp"
#include "core/peer/registry.hpp"

namespace vandrelle::peer {

// The step: a request that names a logged-in remote server in the header "x-proxy" (or, without
// the header, the query parameter "x-proxy") is sent on to that server with this instance's token
// for it, and the remote reply (status, end-to-end headers, body streamed both ways) is the answer.
// Naming this instance (`own_server_name`) or nothing passes the request on, without the header.
http::Middleware x_proxy_check_mw(std::shared_ptr<RemoteRegistry> registry, std::string own_server_name);

// The target sent on: `target`'s path, then its query without the pieces that begin with
// "x-proxy=" or "Authorization=" ("?" only when something is left).
std::string forwarded_target(std::string_view target);

// Header names (lower-case) that a forwarded exchange carries across, each way. Everything else
// (cookies, hop-by-hop fields, CORS answers, the local credentials) stays on its side.
bool forwards_request_header(std::string_view name);
bool forwards_reply_header(std::string_view name);

}  // namespace vandrelle::peer
