// Why a bookmark step failed: opening a bookmark, making the cache folder, or reading or writing
// a message between peers. The message is the text a reply or a log line shows, as it always has.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vandrelle::com::bookmarks {

enum class BookmarkFailure : std::uint8_t {
  no_user,     // no desktop user to open for (a root daemon without a real user behind it)
  no_browser,  // the source's browser program is not installed
  start,       // an opener or the browser could not be started
  exited,      // an opener ran and reported failure
  cache,       // the cache folder could not be made
  message,     // a peer message could not be read or written
};

struct BookmarkError {
  BookmarkFailure cause = BookmarkFailure::start;
  std::string message;
  bool operator==(const BookmarkError&) const = default;
};

inline std::unexpected<BookmarkError> bookmark_failure(BookmarkFailure cause, std::string message) {
  return std::unexpected(BookmarkError{cause, std::move(message)});
}

}  // namespace vandrelle::com::bookmarks
