// GET "/api/bookmarks/favicon?url=...": the icon of a bookmarked site, fetched from the site root
// ("favicon.ico", then the home page's link tags, at most three of them). Nothing is stored; the
// reply's cache headers let the browser keep it.
//
// Only the sites of this machine's bookmarks are asked (any other origin: 404 and no request), and
// every connection's address is checked after resolution: link-local, multicast and unspecified
// addresses are refused, loopback and private ones only when the bookmarked host itself resolves
// there. Redirects stay on http and https. At most 8 lookups run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/bookmarks/bookmark_routes.hpp"

namespace vandrelle::com::bookmarks {

struct IconCandidate {
  std::uint32_t score = 0;  // lower is better
  std::string url;
};

// scheme://host[:port]/ of an http or https address, without user, query or fragment.
std::optional<std::string> site_root_url(std::string_view url);
std::optional<std::string_view> sniff_image_type(std::string_view bytes);
std::vector<IconCandidate> parse_favicon_links(std::string_view page, std::string_view page_url);
std::optional<std::uint32_t> parse_size_dimension(std::string_view token);

http::Handler bookmarks_favicon_handler(BookmarkRouteDeps deps = {});

}  // namespace vandrelle::com::bookmarks
