// POST "/api/bookmarks/open": opens a bookmarked address in the browser profile it belongs to, or
// with the desktop's default handler, on the desktop user's behalf.
//
// Only what is bookmarked opens: the address must be, byte for byte, a bookmark of this machine's
// sources, and use http, https, file or ftp. Programs get argument vectors, never a shell. With the
// default handler a file: address naming a program, a desktop entry or a script is refused ("xdg-open"
// would run it). Openers are waited for at most 10 seconds, then counted as started.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/com/bookmarks/bookmark_error.hpp"
#include "core/com/bookmarks/bookmark_routes.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::com::bookmarks {

bool is_supported_url_scheme(std::string_view url);
// A file: address whose target a default opener would execute: a file with an execute bit, a
// desktop entry, or a file beginning with "#!".
bool is_runnable_file_url(std::string_view url);

// The folders a source's browser is looked for in, in order.
std::vector<std::filesystem::path> browser_search_folders(const records::BookmarkSource& source,
                                                          const std::optional<platform::RealUser>& user);
std::vector<std::string> browser_program_names(const records::BookmarkSource& source);
std::vector<std::string> browser_launch_args(const records::BookmarkSource& source, const std::string& url);

struct OpenOutcome {
  std::string opened_with;  // "source", "default", "default_fallback"
  std::optional<std::string> source_error;
};
std::expected<OpenOutcome, BookmarkError> run_open_task(const std::string& url,
                                                        const records::BookmarkSource& source,
                                                        records::BookmarkOpenMode mode);

http::Handler bookmarks_open_handler(BookmarkRouteDeps deps = {});

}  // namespace vandrelle::com::bookmarks
