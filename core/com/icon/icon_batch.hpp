// Icons for result lists: every row of a list belongs to a server (this instance or a peer whose
// drives are mounted here). A batch is grouped by server, each group resolved once with all its
// paths (so a peer gets one request per batch), the misses filled with the placeholder icon, and
// one optional icon answered per item in input order. No failure here fails a request.
//
// Blocking; safe on any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/com/icon/icon_types.hpp"
#include "core/records/paged_reply.hpp"
#include "core/records/search_request.hpp"

namespace vandrelle::com::icon {

struct BatchItem {
  std::string server_name;
  std::string path;
  IconItemKind kind = IconItemKind::kFile;
};

// One entry per item, in input order: the icon, or none when neither it nor the placeholder could
// be had. No items: no lookup at all.
std::vector<std::optional<IconImage>> fetch_icons_batch(std::vector<BatchItem> items, std::uint32_t size);

// The icons of a page's rows (by server_name, full_path and the folder flag), none when the request
// asked for none.
std::optional<std::vector<std::optional<records::InlineIcon>>> attach_inline_icons(
    const std::vector<records::SearchResultItem>& rows,
    const std::optional<records::InlineIconRequest>& inline_icon);

// Replaces every failure in `outcomes` by the placeholder icon of the clamped size (cached per
// server and size); leaves them as they are when the placeholder cannot be had.
void run_gtk_icon_fallback(const std::string& server_name, std::vector<IconOutcome>& outcomes,
                           std::uint32_t size);

}  // namespace vandrelle::com::icon
