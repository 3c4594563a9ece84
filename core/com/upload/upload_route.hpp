// POST "/api/upload/{**path}": files and folders stored inside an existing folder of the machine.
//
// Item names from the client are reduced to relative paths, and every step below the target is
// opened without following symbolic links and without leaving the target, so neither a crafted
// name nor a link inside the target leads outside it. Nothing is ever replaced: an item that exists
// is "skipped", also when a concurrent upload stores the same name first. Nothing lands in the
// daemon's working folder (platform/work_folder.hpp), neither as the target nor below a target that
// holds it: the target is refused with 403, an item below it fails. When the daemon runs as root
// the route acts with the real user's rights, so what it creates belongs to that user. A form that
// cannot be stored for want of room is answered 507 with http::kNoSpaceLeftText.
#pragma once

#include <cstdint>

#include "core/http/router.hpp"
#include "core/platform/work_folder.hpp"

namespace vandrelle::com::upload {

struct UploadOptions {
  // The folder into which nothing is uploaded (none: every folder the user may write).
  platform::WorkFolder work_folder;
  // The most items (folders and files) one request may carry.
  std::size_t max_items = 10000;
};

// The body limit of this route, which the transport applies instead of its own.
inline constexpr std::uint64_t kUploadBodyLimitBytes = std::uint64_t{64} << 30;
// The path prefix whose bodies the transport streams to this route.
inline constexpr std::string_view kUploadPathPrefix = "/api/upload/";

http::Handler upload_handler(UploadOptions options);

}  // namespace vandrelle::com::upload
