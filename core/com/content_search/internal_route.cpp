/*
 * Turns one JSON search request into the encoded row list that a calling instance decodes. The
 * handler reads the body and the optional header, then local_content_search checks the request,
 * runs the query, builds the rows and encodes them. Failures travel between the two as plain
 * status numbers. One searcher serves both the query and the row building, so the hits are looked
 * up in the same view of the index that produced them.
 */
#include "core/com/content_search/internal_route.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/com/content_search/peer_reply.hpp"
#include "core/http/json_body.hpp"

namespace vandrelle::com::content_search {

std::expected<std::vector<std::uint8_t>, std::uint16_t> local_content_search(
    records::ContentSearchReqJson request, const std::optional<std::string>& server_name,
    const ContentSearchDeps& deps, http::RequestContext& context) {
  if (request.sort_by == "score" && request.score_top_k == 0u) return std::unexpected(std::uint16_t{400});
  const search::CoreHandle core = deps.core(context);
  if (!core.lock || !core.data) return std::unexpected(std::uint16_t{500});
  const ntfs_cache::CoreData* data = nullptr;
  {
    // The block ends this lock before the search, which is handed the mutex itself: locking a
    // std::shared_mutex again on a thread that already holds it is undefined behaviour.
    std::shared_lock lock(*core.lock);
    data = core.data->get();
    if (!data) return std::unexpected(std::uint16_t{500});
    if (validate_content_scope(request, data->drive_count(), data->local_flags))
      return std::unexpected(std::uint16_t{400});
  }
  const textrix::Searcher searcher = deps.service->reader().searcher();
  auto hits = run_content_search(request, deps.service->index(), searcher, *data, *core.lock, nullptr,
                                 context.request.received);
  if (!hits) {
    // An error the client caused is answered without a log line; any other keeps its reason in the
    // log, since the caller sees only the number.
    if (hits.error().client_input()) return std::unexpected(std::uint16_t{400});
    base::log(base::LogLevel::error, "content_search", "Search execution error: " + hits.error().message);
    return std::unexpected(std::uint16_t{500});
  }
  // Pins, groups and locality are the asking instance's business: rows go out without them.
  std::vector<records::ContentSearchItemJson> rows =
      build_content_rows(*hits, request, *data, *core.lock, *deps.service, searcher, {});
  if (server_name)
    for (auto& row : rows) row.server_name = *server_name;
  auto bytes = encode_content_hit_list(rows);
  if (!bytes) return std::unexpected(std::uint16_t{500});
  return std::move(*bytes);
}

http::Handler content_search_data_internal_handler(ContentSearchDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    auto request = http::read_json_body<records::ContentSearchReqJson>(context);
    if (!request) return;
    std::optional<std::string> name;
    // An empty header counts as no header, so the rows keep the names they were built with.
    if (auto header = context.request.headers.get("server_name"); header && !header->empty())
      name = std::string(*header);
    // Starts as 500 because an exception caught below leaves the assignment undone.
    std::expected<std::vector<std::uint8_t>, std::uint16_t> answer = std::unexpected(std::uint16_t{500});
    try {
      answer = local_content_search(std::move(*request), name, deps, context);
    } catch (const std::exception& e) {
      base::log(base::LogLevel::error, "content_search",
                fmt::format("Search execution task error: {}", e.what()));
    }
    if (!answer) return http::refuse(context.reply, http::kBadRequest, answer.error());
    context.reply.status = 200;
    context.reply.write(std::string_view(reinterpret_cast<const char*>(answer->data()), answer->size()));
  };
}

}  // namespace vandrelle::com::content_search
