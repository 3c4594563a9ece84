// The peer side of a content search: POST "/api/content_search_data_internal", which another
// instance calls for the drives of this one that it has mounted.
//
// It answers every hit of the request on this instance's content index (start and end are not
// applied) as one reply message (peer_reply.hpp), never asks peers itself -- so a search travels
// one hop at most -- and stamps the rows with the name the asking instance knows this one by
// (the header "server_name"). The login-token check of the route layer comes first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/com/content_search/content_search_route.hpp"
#include "core/http/router.hpp"

namespace vandrelle::com::content_search {

// The reply message of every hit of `request` on this instance, rows stamped with `server_name`
// when one is given (else each drive's own name). Errors are statuses: 400 for a drive scope that
// does not fit this instance's drives or a score ordering keeping no documents, 500 when the
// query or the encoding fails. Blocking; thread-safe.
std::expected<std::vector<std::uint8_t>, std::uint16_t> local_content_search(
    records::ContentSearchReqJson request, const std::optional<std::string>& server_name,
    const ContentSearchDeps& deps, http::RequestContext& context);

// The route: a body that is not a content search request is 400; errors are bare statuses; the
// answer is 200 with the message bytes and no content type.
http::Handler content_search_data_internal_handler(ContentSearchDeps deps);

}  // namespace vandrelle::com::content_search
