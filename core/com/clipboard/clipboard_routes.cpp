/*
 * Serves the desktop clipboard over HTTP: putting files on it, reading its image as PNG, and
 * telling whether either can work. The handlers that touch the clipboard refuse non-local requests
 * first, then hand work to the toolkit thread through run_on_toolkit and block on a future until a
 * OneShot answer arrives. File requests in a Wayland session try the helper process first and
 * reach the toolkit only when it fails. Errors travel back as plain message texts, and the image
 * handler picks its HTTP status by comparing those texts, so rewording a message can change a
 * status.
 */
#include "core/com/clipboard/clipboard_routes.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "core/com/clipboard/clipboard_helper.hpp"
#include "core/com/icon/toolkit_calls.hpp"
#include "core/com/icon/toolkit_worker.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"
#include "core/util/json/record_reader.hpp"
#include "core/util/json/writer.hpp"

namespace vandrelle::com::clipboard {

namespace {

// How long the toolkit thread waits for another program that owns the clipboard.
constexpr auto kOwnerAnswerLimit = std::chrono::seconds(5);

// The status is stored after reply_json, so it stands whatever that call leaves in the reply.
void write_reply(http::HttpReply& reply, std::uint16_t status, bool success, std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.member("success", success);
  w.member("message", std::string(message));
  w.end_object();
  http::reply_json(reply, w.str());
  reply.status = status;
}

// Failures carry the same five members as a success, with empty strings for the file name, type
// and data, so a client can read one shape in both cases.
void write_image_reply(http::HttpReply& reply, std::uint16_t status, bool success, std::string_view message,
                       std::string_view file_name, std::string_view mime, std::string_view data) {
  json::Writer w;
  w.begin_object();
  w.member("success", success);
  w.member("message", std::string(message));
  w.member("file_name", std::string(file_name));
  w.member("mime", std::string(mime));
  w.member("data_base64", std::string(data));
  w.end_object();
  http::reply_json(reply, w.str());
  reply.status = status;
}

// The answer of one job on the toolkit thread, given once; a job that is destroyed unanswered
// (the loop ended) leaves the waiter with "Canceled".
template <typename T>
struct OneShot {
  std::promise<T> promise;
  std::once_flag once;
  // A promise throws when it is set twice, and an image request can be answered twice: by its time
  // limit and then by the owner's late callback. The first answer wins and later ones are dropped
  // silently.
  void answer(T value) {
    std::call_once(once, [&] { promise.set_value(std::move(value)); });
  }
};

// Blocks the calling thread until the job answers its slot. The job may answer before it returns,
// as the file route does, or keep the shared slot for a later callback, as the image route does.
// The early failures share the prefix "GTK main thread unavailable", which the image handler
// matches to reply 503.
template <typename T>
std::expected<T, std::string> run_on_toolkit(
    std::function<void(std::shared_ptr<OneShot<std::expected<T, std::string>>>)> job) {
  using Answer = std::expected<T, std::string>;
  if (!icon::main_thread_dispatcher_installed())
    return std::unexpected(fmt::format("GTK main thread unavailable: {}",
                                       icon::unavailable_name(icon::Unavailable::NotInitialized)));
  auto shot = std::make_shared<OneShot<Answer>>();
  auto future = shot->promise.get_future();
  // The job keeps the slot alive; if it is dropped without running, nobody answers.
  struct Guard {
    std::shared_ptr<OneShot<Answer>> shot;
    bool ran = false;
    ~Guard() {
      if (shot && !ran)
        shot->answer(std::unexpected(fmt::format("GTK main thread unavailable: {}",
                                                 icon::unavailable_name(icon::Unavailable::Canceled))));
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->shot = shot;
  // A job that runs answers by itself (at once or from a later callback); one that is destroyed
  // unrun answers "Canceled" through the guard.
  if (!icon::post_to_main_thread([job = std::move(job), guard]() mutable {
        // Set before the job is called, because from here on the job owes the answer. Otherwise
        // the guard would report "Canceled" for a job that had only started waiting for its
        // callback.
        guard->ran = true;
        job(guard->shot);
      }))
    return std::unexpected(fmt::format("GTK main thread unavailable: {}",
                                       icon::unavailable_name(icon::Unavailable::SendFailed)));
  // Leaves the posted closure as the guard's holder. If this copy stayed alive during the wait
  // below, a job dropped unrun would not trigger the guard's destructor and get() would block
  // forever.
  guard.reset();
  return future.get();
}

// --- toolkit thread ---------------------------------------------------------------------------

// The toolkit's answer as the routes' message; none for ok.
std::optional<std::string> clipboard_failure_text(icon::ToolkitClipboard state) {
  switch (state) {
    case icon::ToolkitClipboard::ok:
      return std::nullopt;
    case icon::ToolkitClipboard::no_display:
      return std::string(msg::kNoDisplay);
    case icon::ToolkitClipboard::no_clipboard:
      return std::string(msg::kNoClipboard);
    case icon::ToolkitClipboard::set_failed:
      return std::string(msg::kSetFailed);
  }
  // Reached only by a value outside the named states, which is reported as a failed set rather
  // than as success.
  return std::string(msg::kSetFailed);
}

// Runs on the toolkit thread. The clipboard state is checked before the paths are converted, so
// with no display a bad path is reported as the missing display.
std::expected<void, std::string> set_clipboard_files(const std::vector<std::string>& files,
                                                     std::uint32_t operation) {
  // No toolkit (its module missing, or no display) is a desktop this process cannot reach.
  const icon::ToolkitCalls* gtk = icon::running_toolkit();
  if (gtk == nullptr) return std::unexpected(std::string(msg::kNoDisplay));
  if (auto failed = clipboard_failure_text(gtk->clipboard_state()))
    return std::unexpected(std::move(*failed));
  auto payload = build_clipboard_payload(files, operation);
  if (!payload) return std::unexpected(std::move(payload.error().message));
  if (auto failed = clipboard_failure_text(gtk->offer_files(
          std::move(payload->gnome_text), std::move(payload->uris), std::move(payload->kde_marker))))
    return std::unexpected(std::move(*failed));
  return {};
}

// Owned by the pending toolkit request and freed in on_image, or by the image handler when the
// request could not be started. A timer of 0 means that no timeout source is left to remove.
struct ImageRequest {
  std::shared_ptr<OneShot<std::expected<std::string, std::string>>> shot;
  guint timer = 0;
};

// Takes ownership of the request, so every return below frees it. After a timeout this still runs,
// finds timer at 0, and its answer is ignored by the slot.
void on_image(GdkPixbuf* pixbuf, void* data) {
  std::unique_ptr<ImageRequest> request(static_cast<ImageRequest*>(data));
  if (request->timer != 0) g_source_remove(request->timer);
  if (pixbuf == nullptr) {
    request->shot->answer(std::unexpected(std::string(msg::kNoImage)));
    return;
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
    request->shot->answer(std::unexpected(fmt::format("Failed to encode clipboard image: {}",
                                                      error != nullptr ? error->message : "unknown error")));
    if (error != nullptr) g_error_free(error);
    return;
  }
  // PNG data contains zero bytes, so the string is built from the reported size and not from a
  // terminator.
  std::string bytes(buffer, size);
  g_free(buffer);
  request->shot->answer(std::move(bytes));
}

}  // namespace

// Both members are required: the default operation of 0 in the struct does not stand in for one
// left out of the body.
json::Status read_json(json::Reader& r, ClipboardRequest& out) {
  out = ClipboardRequest{};
  return json::read_record(r, "struct ClipboardRequest",
                           {json::required("files", out.files), json::required("operation", out.operation)});
}

std::expected<std::vector<std::string>, ClipboardError> paths_to_file_uris(
    const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    // GLib reads C strings: a path with a NUL byte would name another file.
    if (path.find('\0') != std::string::npos)
      return clipboard_failure(ClipboardFailure::bad_path,
                               "Failed to convert path to URI: The path contains a NUL byte");
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
      std::string text =
          fmt::format("Failed to convert path to URI: {}", error != nullptr ? error->message : "");
      if (error != nullptr) g_error_free(error);
      return clipboard_failure(ClipboardFailure::bad_path, std::move(text));
    }
    out.emplace_back(uri);
    g_free(uri);
  }
  return out;
}

std::expected<ClipboardPayload, ClipboardError> build_clipboard_payload(const std::vector<std::string>& paths,
                                                                        std::uint32_t operation) {
  auto uris = paths_to_file_uris(paths);
  if (!uris) return std::unexpected(uris.error());
  const bool cut = operation == 2;
  ClipboardPayload payload;
  payload.gnome_text = cut ? "cut\n" : "copy\n";
  for (const std::string& uri : *uris) payload.gnome_text += uri + "\n";
  // Moved only after the loop above has read the URIs.
  payload.uris = std::move(*uris);
  payload.kde_marker.assign(1, cut ? '1' : '0');
  return payload;
}

bool is_local_clipboard_request(const http::HttpRequest& request) {
  if (request.headers.get("x-proxy") || request.query_param("x-proxy")) return false;
  const std::string& from = request.remote_address;
  return from.empty() || from == "::1" || from.starts_with("127.");
}

// The checks run from cheapest to dearest, and the first that fails decides the reply: 403 for
// origin, 400 for content type, body or an empty list, 500 once the toolkit has failed. A bad path
// therefore ends as 500, since paths are converted only after these checks.
http::Handler clipboard_handler() {
  return [](http::RequestContext& context) {
    http::HttpReply& reply = context.reply;
    if (!is_local_clipboard_request(context.request)) {
      write_reply(reply, 403, false, msg::kNotLocal);
      return;
    }
    if (!http::has_json_content_type(context.request)) {
      write_reply(reply, 400, false,
                  "Invalid clipboard request: the request did not have a valid Content-Type header");
      return;
    }
    auto request = json::parse<ClipboardRequest>(http::json_body_text(context.request));
    if (!request) {
      write_reply(reply, 400, false, fmt::format("Invalid clipboard request: {}", request.error().message()));
      return;
    }
    // Nothing to offer is the caller's mistake, not the desktop's.
    if (request->files.empty()) {
      write_reply(reply, 400, false, fmt::format("Failed to add files to clipboard: {}", msg::kNoFiles));
      return;
    }
    // On Wayland a helper of ours owns the clipboard inside the user's session; when it cannot,
    // the toolkit's clipboard is the way.
    if (is_user_wayland_session()) {
      auto helper = start_clipboard_helper(request->files, request->operation);
      // Returns without touching the toolkit, whose own offer would replace the one the helper now
      // holds.
      if (helper) {
        write_reply(reply, 200, true, msg::kFilesAdded);
        return;
      }
      base::log(base::LogLevel::warning, "clipboard",
                "Wayland clipboard helper failed, falling back to GTK: " + helper.error().message);
    }
    auto done = run_on_toolkit<bool>([files = request->files, operation = request->operation](auto shot) {
      auto set = set_clipboard_files(files, operation);
      if (set)
        shot->answer(true);
      else
        shot->answer(std::unexpected(set.error()));
    });
    // The bool inside a successful answer is only a carrier; success is told by the expected
    // itself.
    if (!done) {
      write_reply(reply, 500, false, fmt::format("Failed to add files to clipboard: {}", done.error()));
      return;
    }
    write_reply(reply, 200, true, msg::kFilesAdded);
  };
}

// An empty DISPLAY counts as unset.
bool desktop_reachable() {
  const char* display = std::getenv("DISPLAY");
  return (display != nullptr && display[0] != '\0') || is_user_wayland_session();
}

http::Handler clipboard_status_handler() {
  return [](http::RequestContext& context) {
    const bool local = is_local_clipboard_request(context.request);
    // The desktop is looked at only for local requests, so a forwarded one gets "not_local"
    // whether or not a display exists.
    const bool reachable = local && desktop_reachable();
    json::Writer w;
    w.begin_object();
    w.member("available", reachable);
    w.member("reason", std::string(reachable ? "" : local ? "no_display" : "not_local"));
    w.end_object();
    http::reply_json(context.reply, w.str());
  };
}

http::Handler clipboard_image_handler() {
  return [](http::RequestContext& context) {
    http::HttpReply& reply = context.reply;
    if (!is_local_clipboard_request(context.request)) {
      write_image_reply(reply, 403, false, msg::kNotLocal, "", "", "");
      return;
    }
    auto png = run_on_toolkit<std::string>([](auto shot) {
      const icon::ToolkitCalls* gtk = icon::running_toolkit();
      if (gtk == nullptr) return shot->answer(std::unexpected(std::string(msg::kNoDisplay)));
      if (auto failed = clipboard_failure_text(gtk->clipboard_state()))
        return shot->answer(std::unexpected(std::move(*failed)));
      // Asked without blocking the toolkit thread: the owner's answer, or the time limit, ends the
      // request. The callback still comes later and finds the request answered.
      auto* request = new ImageRequest{shot, 0};
      // Started before the image is requested, because on_image reads this field and frees the
      // request. The limit of 5 s is passed as 5000 ms.
      request->timer = g_timeout_add(
          static_cast<guint>(
              std::chrono::duration_cast<std::chrono::milliseconds>(kOwnerAnswerLimit).count()),
          [](gpointer data) -> gboolean {
            auto* r = static_cast<ImageRequest*>(data);
            // GLib drops this source on return, so the id is cleared to keep on_image from
            // removing it again. The request itself is not freed here, since the pending callback
            // still points to it.
            r->timer = 0;
            r->shot->answer(std::unexpected(std::string(msg::kOwnerTimedOut)));
            return G_SOURCE_REMOVE;
          },
          request);
      // A failure here is taken to mean that on_image will not be called, so the timer and the
      // request are released at once. On success the request must not be touched again, as the
      // callback may already have freed it.
      if (auto failed = clipboard_failure_text(gtk->request_image(on_image, request))) {
        if (request->timer != 0) g_source_remove(request->timer);
        delete request;
        shot->answer(std::unexpected(std::move(*failed)));
      }
    });
    if (png) {
      write_image_reply(reply, 200, true, msg::kImageRead, "clipboard-image.png", "image/png",
                        base::base64_encode(*png));
      return;
    }
    const std::string& error = png.error();
    // "Clipboard does not contain an image" gives 404 and a toolkit thread that could not take the
    // job gives 503. The rest, such as a missing display or an owner that timed out, give 500.
    const std::uint16_t status = error == msg::kNoImage                             ? 404
                                 : error.starts_with("GTK main thread unavailable") ? 503
                                                                                    : 500;
    write_image_reply(reply, status, false, error, "", "", "");
  };
}

}  // namespace vandrelle::com::clipboard
