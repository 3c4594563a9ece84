// POST "/api/openfile" (open a path with its default application, or run it) and GET
// "/api/locate" (show a path selected in the file manager). Both start programs for the desktop
// user in their session, never with the daemon's own identity or variables.
#pragma once

#include "core/http/router.hpp"

namespace vandrelle::com::openfile {

http::Handler openfile_handler();
http::Handler locate_handler();

}  // namespace vandrelle::com::openfile
