#include "core/com/openfile/openfile_routes.hpp"

#include <sys/stat.h>

#include "base/utf8.hpp"
#include "core/com/openfile/open_in_session.hpp"
#include "core/com/openfile/reveal.hpp"
#include "core/http/json_body.hpp"
#include "core/http/request_paths.hpp"
#include "core/http/text_codec.hpp"
#include "core/platform/fs_identity.hpp"
#include "core/records/file_action_records.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::openfile {

namespace {

namespace fs = std::filesystem;

void plain_text(http::HttpReply& reply, std::uint16_t status, std::string_view text) {
  reply.status = status;
  reply.headers.set("content-type", "text/plain; charset=utf-8");
  reply.write(text);
}

void json_error(http::HttpReply& reply, std::uint16_t status, std::string_view message) {
  http::refuse(reply, http::Refusal{http::RefusalStyle::json_error, message}, status);
}

// Whether the path exists for the person the daemon acts for (root's view when it acts for
// itself): a path they cannot reach is not opened for them.
bool exists_for_user(const std::string& path) {
  std::optional<platform::FsIdentity> identity;
  if (auto user = platform::FsIdentity::file_route_user(); user && *user) {
    auto entered = platform::FsIdentity::enter(**user);
    if (!entered) return false;
    identity.emplace(std::move(*entered));
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

fs::path absolute_path(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? fs::path(path) : absolute;
}

}  // namespace

http::Handler openfile_handler() {
  return [](http::RequestContext& context) {
    std::optional<records::OpenfileReqJson> request;
    if (http::has_json_content_type(context.request)) {
      auto parsed = json::parse<records::OpenfileReqJson>(http::json_body_text(context.request));
      if (parsed) request = std::move(*parsed);
    }
    if (!request) {
      context.reply.status = 400;
      context.reply.headers.set("content-type", "text/html; charset=utf-8");
      context.reply.write("");
      return;
    }
    const std::string path(http::trim_unicode(request->path));
    const std::string work_folder(http::trim_unicode(request->work_folder));
    if (path.empty()) return json_error(context.reply, 400, "Path is empty.");
    if (!exists_for_user(path)) return json_error(context.reply, 404, "Path does not exist.");
    // Absolute before any program sees it: a relative name beginning with "-" would read as an option.
    const fs::path target = absolute_path(path);
    auto launched = request->admin ? launch_in_work_folder(target, work_folder)
                                   : open_with_default_app(target, work_folder);
    if (!launched) return json_error(context.reply, 500, "Failed to open file: " + launched.error().message);
    http::reply_json(context.reply, "{\"message\":\"Launched successfully.\",\"status\":\"success\"}");
  };
}

http::Handler locate_handler() {
  return [](http::RequestContext& context) {
    const std::string received = context.request.query_param("path").value_or("");
    std::string decoded = http::percent_decode(received);
    const std::string path = http::windows_path_separators(base::is_valid_utf8(decoded) ? decoded : received);
    if (path.empty() || !exists_for_user(path)) return plain_text(context.reply, 404, "Path not found");
    auto shown = reveal_in_file_manager(absolute_path(path));
    if (!shown)
      return plain_text(context.reply, 500, "Failed to show path in file manager: " + shown.error().message);
    plain_text(context.reply, 200, "Path shown in file manager");
  };
}

}  // namespace vandrelle::com::openfile
