// The two Cap'n Proto messages of the bookmark calls between instances (standard stream framing,
// one message per HTTP body): a server's search share (ShardAnswer) and the statuses of its bookmark
// sources (SourcesAnswer). The layouts are fixed by peer_messages.capnp.
//
// Readers check every limit before trusting the bytes (64M words traversed, nesting 64, every text
// valid UTF-8) and give owned records or the library's error text, never a partial record. Pure;
// thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/bookmarks/bookmark_error.hpp"
#include "core/com/bookmarks/local_collection.hpp"
#include "core/records/bookmark_records.hpp"

namespace vandrelle::com::bookmarks {

struct BookmarkSourceStatus {
  records::BookmarkSource source;
  bool available = false;
  bool cached = false;
  std::optional<std::uint64_t> item_count;            // present exactly when cached
  std::optional<records::BookmarkSourceError> error;  // present exactly when not available
};

struct SourcesAnswer {
  std::vector<BookmarkSourceStatus> statuses;
  std::optional<records::BrowserKind> default_browser;
};

std::expected<std::string, BookmarkError> write_bookmark_hits_message(const ShardAnswer& answer);
std::expected<ShardAnswer, BookmarkError> read_bookmark_hits_message(std::string_view bytes);
std::expected<std::string, BookmarkError> write_bookmark_sources_message(const SourcesAnswer& answer);
std::expected<SourcesAnswer, BookmarkError> read_bookmark_sources_message(std::string_view bytes);

}  // namespace vandrelle::com::bookmarks
