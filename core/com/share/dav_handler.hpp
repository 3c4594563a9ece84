// The WebDAV request handler of the share: WebDAV classes 1 and 2 over the users' shares.
//
//   OPTIONS                204 with the DAV headers; no login, no file touched
//   GET, HEAD              a file (single byte ranges answered 206), or an HTML index of a folder
//   PUT                    writes the body as it arrives (never whole in memory) into a new file that
//                          replaces the old one once the body is whole; 201 new, 204 replaced
//   DELETE, MKCOL          204 / 201
//   COPY, MOVE             "Destination" under the same base path and share; "Overwrite", "Depth"
//   PROPFIND               207 at Depth 0 or 1 (infinity is refused, 403)
//   PROPPATCH              no dead properties are stored: 501 inside a share, and at the virtual
//                          root a 207 that refuses every property with 403
//   LOCK, UNLOCK           granted without being recorded or enforced, for clients that lock
//                          before they write
//
// The path below the base path starts with a share name; the virtual root lists the user's shares
// and never changes. Refusals: 404 no such share, 403 the virtual root changed or a read-only
// share written, a link that leads out of the share, anything in the daemon's working folder, a
// Finder marker file; 507 a full disk; 502 COPY or MOVE
// between two shares; 501 timestamps, dead properties, quota. Error replies have an empty body
// with "Content-Length" "0"; a 404 for a client whose "user-agent" contains "Microsoft" also
// carries headers that keep the Windows client from caching the miss.
//
// XML request bodies are capped at kDavXmlBodyLimitBytes. The handler is thread-safe and keeps no
// state between requests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/http/router.hpp"
#include "core/platform/work_folder.hpp"
#include "core/settings_records/share_config.hpp"

namespace vandrelle::com::share {

inline constexpr std::size_t kDavXmlBodyLimitBytes = 1u << 20;

// `base_path` is the normalised base path; nothing in `work_folder` is served or changed. The user
// name comes from the request state kShareUserState (share_login.hpp); without it the reply is a
// bare 401.
http::Handler share_dav_handler(std::shared_ptr<const settings_records::ShareConfig> config,
                                std::string base_path, platform::WorkFolder work_folder);

}  // namespace vandrelle::com::share
