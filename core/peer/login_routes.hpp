// The three routes on "/api/login_remote": register and log in (POST), list (GET), remove
// (DELETE). Each answers the registered servers sorted by name and the login state of each; the
// bearer tokens never leave the daemon.
#pragma once

#include <memory>

#include "core/http/router.hpp"
#include "core/peer/registry.hpp"

namespace vandrelle::peer {

http::Handler login_remote_handler(std::shared_ptr<RemoteRegistry> registry);
http::Handler get_login_remote_handler(std::shared_ptr<RemoteRegistry> registry);
http::Handler logout_remote_handler(std::shared_ptr<RemoteRegistry> registry);

}  // namespace vandrelle::peer
