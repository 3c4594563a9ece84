/*
 * Answers the two icon routes by reading the server and paths from the request, passing them to
 * resolve_icons and writing the outcomes as JSON. Both run the GTK fallback over the outcomes
 * before replying, except that a batch request can ask for raw errors. The single route turns a
 * failure into a 404, while the batch route reports failures item by item in a normal reply.
 */
#include "core/com/icon/icon_routes.hpp"

#include "core/com/icon/icon_batch.hpp"
#include "core/com/icon/icon_lookup.hpp"
#include "core/com/icon/icon_wire.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"

namespace vandrelle::com::icon {

namespace {

// The error text in icons_vec_handler spells this number out, so the two must change together.
constexpr std::size_t kMaxPaths = 1000;

void reply_error(http::HttpReply& reply, std::uint16_t status, std::string_view message) {
  http::refuse(reply, {http::RefusalStyle::json_error, message, status});
}

void write_image(json::Writer& w, const IconImage& image) {
  w.begin_object();
  w.key("data");
  w.string(image.data);
  w.key("width");
  w.number(static_cast<std::uint64_t>(image.width));
  w.key("height");
  w.number(static_cast<std::uint64_t>(image.height));
  w.key("format");
  w.string(image.format);
  w.end_object();
}

}  // namespace

// A header that is empty or holds other characters is passed over rather than refused, so the
// query parameter or the local name decides.
std::string request_server_name(const http::HttpRequest& request) {
  if (auto header = request.headers.get("x-proxy");
      header && !header->empty() && http::is_visible_ascii(*header))
    return std::string(*header);
  if (auto param = request.query_param("x-proxy")) return *param;
  return icon_environment()->local_server_name;
}

http::Handler icon_handler() {
  return [](http::RequestContext& context) {
    const std::string path = context.request.query_param("path").value_or("");
    const std::string server = request_server_name(context.request);
    const auto kind_text = context.request.query_param("item_kind");
    IconItemKind kind = IconItemKind::kUnknown;
    // A missing or unrecognised item_kind leaves the kind unknown instead of failing the request.
    if (kind_text == "file") kind = IconItemKind::kFile;
    if (kind_text == "directory") kind = IconItemKind::kDirectory;
    std::vector<IconOutcome> outcomes = resolve_icons({path}, {kind}, server, 32);
    run_gtk_icon_fallback(server, outcomes, 32);
    if (outcomes.empty()) return reply_error(context.reply, 404, "Failed to get icon");
    // One path was asked for, so the last outcome is the only one.
    if (const auto* failure = std::get_if<IconFailure>(&outcomes.back()))
      return reply_error(context.reply, 404, failure->message);
    json::Writer w;
    write_image(w, std::get<IconImage>(outcomes.back()));
    http::reply_json(context.reply, std::move(w).take());
  };
}

http::Handler icons_vec_handler() {
  return [](http::RequestContext& context) {
    if (!http::has_json_content_type(context.request))
      return reply_error(context.reply, 400,
                         "Invalid request body: Expected request with `Content-Type: application/json`");
    auto request = json::parse<IconsRequest>(http::json_body_text(context.request));
    if (!request)
      return reply_error(context.reply, 400, "Invalid request body: " + request.error().message());
    if (request->paths.empty()) return reply_error(context.reply, 400, "No paths provided");
    // Checked before any lookup starts, so an oversized list costs no fetches.
    if (request->paths.size() > kMaxPaths)
      return reply_error(context.reply, 400, "Too many paths (max 1000)");
    const std::string server = request_server_name(context.request);
    std::vector<IconOutcome> outcomes =
        resolve_icons(request->paths, request->item_kinds, server, request->size);
    // With raw_errors the misses go back as errors for the asking instance to fill; peer_outcomes
    // sets it on its requests.
    if (!request->raw_errors) run_gtk_icon_fallback(server, outcomes, request->size);
    IconsVecResponse reply;
    // Keeps the order of the requested paths, which a peer relies on to match icons by position.
    // Each outcome adds to one counter, so 3 images and 2 failures give success 3, failed 2 and
    // total 5.
    for (const IconOutcome& o : outcomes) {
      reply.icons.push_back(to_icon_result(o));
      (is_image(o) ? reply.success : reply.failed) += 1;
    }
    reply.total = reply.icons.size();
    http::reply_json(context.reply, json::to_text(reply));
  };
}

}  // namespace vandrelle::com::icon
