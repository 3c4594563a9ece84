// POST "/api/clipboard" (files from a result list onto the desktop clipboard, for copy or cut),
// GET "/api/clipboard/image" (the image on the desktop clipboard as PNG in Base64) and
// GET "/api/clipboard/status" (whether the two can work for the asking page at all). The toolkit
// work runs on the daemon's GTK dispatcher thread, which these routes never start themselves; every
// wait there is bounded, so a clipboard owner that never answers cannot hold the thread that the
// icons share. Both routes act on this computer's desktop only: forwarded and remote requests are
// refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/com/clipboard/clipboard_error.hpp"
#include "core/http/router.hpp"
#include "core/util/json/reader.hpp"

namespace vandrelle::com::clipboard {

struct ClipboardRequest {
  std::vector<std::string> files;
  std::uint32_t operation = 0;  // 2 cut, anything else copy
};
json::Status read_json(json::Reader& r, ClipboardRequest& out);

// The three formats offered for one set of files.
struct ClipboardPayload {
  std::string gnome_text;  // "copy\n" or "cut\n", then each URI and "\n"
  std::vector<std::string> uris;
  std::string kde_marker;  // "1" cut, "0" copy
};

// file:// URIs of absolute paths; "Failed to convert path to URI: {}" otherwise.
std::expected<std::vector<std::string>, ClipboardError> paths_to_file_uris(
    const std::vector<std::string>& paths);
std::expected<ClipboardPayload, ClipboardError> build_clipboard_payload(const std::vector<std::string>& paths,
                                                                        std::uint32_t operation);

// Only requests from this computer that name no remote server reach the clipboard.
bool is_local_clipboard_request(const http::HttpRequest& request);

http::Handler clipboard_handler();
http::Handler clipboard_image_handler();

// Whether this process can reach a desktop: a display of its own (the toolkit's way, as in the
// desktop program or a daemon started inside the session) or the person's Wayland session, which
// the helper joins. Reads the environment only; a display that went away is told by the routes.
bool desktop_reachable();
// GET "/api/clipboard/status": {"available": boolean, "reason": string}, "reason" "" when
// available, else "not_local" (a forwarded request, or one from another computer) or
// "no_display". Pages offer the clipboard buttons only where "available" is true.
http::Handler clipboard_status_handler();

namespace msg {
inline constexpr std::string_view kFilesAdded = "Files successfully added to clipboard";
inline constexpr std::string_view kNoFiles = "No files provided";
inline constexpr std::string_view kNoDisplay = "No display available";
inline constexpr std::string_view kNoClipboard = "Failed to access clipboard";
inline constexpr std::string_view kSetFailed = "Failed to set clipboard data";
inline constexpr std::string_view kNoImage = "Clipboard does not contain an image";
inline constexpr std::string_view kImageRead = "Clipboard image read successfully";
inline constexpr std::string_view kNotLocal = "The clipboard can only be used from this computer";
inline constexpr std::string_view kOwnerTimedOut = "The clipboard owner did not answer in time";
}  // namespace msg

}  // namespace vandrelle::com::clipboard
