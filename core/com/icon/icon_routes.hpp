// The icon routes of the API:
//   GET  "/api/icon"       icon_handler: the 32 px icon of one path ("path", "item_kind")
//   POST "/api/icons_vec"  icons_vec_handler: the icons of up to 1000 paths
// Both name the server whose icons are wanted in the header "x-proxy" (or its query parameter);
// they are not forwarded: the lookup asks that peer itself. Blocking handlers.
#pragma once

#include <string>

#include "core/http/router.hpp"

namespace vandrelle::com::icon {

// The server a request names: a non-empty "x-proxy" header of tab and visible ASCII, else the
// query parameter "x-proxy" (even when empty), else this instance's own name.
std::string request_server_name(const http::HttpRequest& request);

http::Handler icon_handler();
http::Handler icons_vec_handler();

}  // namespace vandrelle::com::icon
