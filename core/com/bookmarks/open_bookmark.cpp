/*
 * Turns a request to open a bookmarked address into a program started on the desktop. The handler
 * parses the body, checks the address, loads the items of this machine's sources through their
 * caches and goes on only when an item carries exactly that address. The open task then uses the
 * default opener, or first tries the browser of the source that held the address. Failures travel
 * as BookmarkError values until the handler turns them into an error reply.
 */
#include "core/com/bookmarks/open_bookmark.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.hpp"
#include "core/com/bookmarks/discovery.hpp"
#include "core/com/bookmarks/text_util.hpp"
#include "core/http/error_reply.hpp"
#include "core/http/json_body.hpp"
#include "core/http/media_type.hpp"
#include "core/http/text_codec.hpp"
#include "core/platform/command.hpp"
#include "core/platform/session_launch.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::com::bookmarks {

namespace fs = std::filesystem;
using records::BookmarkSource;
using records::BrowserKind;

namespace {

constexpr auto kOpenerWait = std::chrono::seconds(10);

bool stat_is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Root may start programs only for a known desktop user, so a failed lookup is an error there. Any
// other process gets an empty optional, and the start goes on without a user.
std::expected<std::optional<platform::RealUser>, BookmarkError> desktop_user_for_start() {
  auto user = resolve_desktop_user("/");
  if (user) return std::optional(*user);
  if (::geteuid() == 0) return std::unexpected(user.error());
  return std::optional<platform::RealUser>();
}

// The child starts in the user's home only if that is an existing folder, otherwise in "/". PWD is
// set to the same path because programs may read it instead of asking for the real folder. Null
// input keeps the child from reading the server's own.
void prepare(platform::Command& cmd, const std::optional<platform::RealUser>& user) {
  fs::path cwd = "/";
  if (user && user->home) {
    struct stat st {};
    if (::stat(user->home->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) cwd = *user->home;
  }
  cmd.cwd = cwd;
  cmd.set("PWD", cwd.string());
  cmd.in = platform::Stdio::null;
  platform::clean_child_environment(cmd, user);
}

// Undoes the folding done in run_opener: 143 reads "signal: 15" and 3 reads "exit status: 3".
std::string exit_description(int status) {
  if (status >= 128) return fmt::format("signal: {}", status - 128);
  return fmt::format("exit status: {}", status);
}

// Runs an opener and waits for it, at most kOpenerWait; one that is still running then counts as
// started and is reaped by a thread of its own.
std::expected<void, BookmarkError> run_opener(const std::string& program, std::vector<std::string> args,
                                              const std::optional<platform::RealUser>& user) {
  platform::Command cmd(program, std::move(args));
  prepare(cmd, user);
  auto child = platform::start_command(cmd);
  if (!child)
    return bookmark_failure(BookmarkFailure::start,
                            fmt::format("{} failed: {}", program, child.error().message));
  const auto deadline = std::chrono::steady_clock::now() + kOpenerWait;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r == child->pid) {
      const int code =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      if (code == 0) return {};
      return bookmark_failure(BookmarkFailure::exited,
                              fmt::format("{} exited with status {}", program, exit_description(code)));
    }
    // An error other than an interrupted call means the child can no longer be waited for, so its
    // result is unknown and the start counts as done.
    if (r < 0 && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      // The pid is copied because child ends with this function while the thread goes on; without
      // the wait the finished opener would stay a zombie.
      std::thread([pid = child->pid] { platform::wait_child(pid); }).detach();
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// gio is tried when xdg-open cannot start or exits with a non-zero status, and the error returned
// is then gio's. An xdg-open still running at the deadline counts as success, so gio is not
// started as well.
std::expected<void, BookmarkError> open_url_with_default_handler(const std::string& url) {
  auto user = desktop_user_for_start();
  if (!user) return std::unexpected(user.error());
  auto first = run_opener("xdg-open", {url}, *user);
  if (first) return {};
  return run_opener("gio", {"open", url}, *user);
}

// The browser is not waited for, since it may run as long as its window stays open. Only a missing
// program or a failed start is reported, not a later exit.
std::expected<void, BookmarkError> open_url_in_source_browser(const BookmarkSource& source,
                                                              const std::string& url) {
  auto user = desktop_user_for_start();
  if (!user) return std::unexpected(user.error());
  std::optional<fs::path> program;
  const auto folders = browser_search_folders(source, *user);
  // Names form the outer loop, so a better name in a late folder beats a lesser one in an early
  // folder: google-chrome-stable in /usr/bin wins over google-chrome in /usr/local/bin.
  for (const auto& name : browser_program_names(source)) {
    for (const auto& folder : folders)
      if (stat_is_file(folder / name)) {
        program = folder / name;
        break;
      }
    if (program) break;
  }
  if (!program)
    return bookmark_failure(BookmarkFailure::no_browser, source.browser_label + " executable not found");
  platform::Command cmd(program->string(), browser_launch_args(source, url));
  prepare(cmd, *user);
  if (auto started = platform::spawn_detached(cmd); !started)
    return bookmark_failure(BookmarkFailure::start, std::move(started.error().message));
  return {};
}

void reply_json_status(http::HttpReply& reply, std::uint16_t status, std::string_view body) {
  reply.status = status;
  reply.headers.set("content-type", "application/json; charset=utf-8");
  reply.write(body);
}

}  // namespace

// The whole text before the first colon must be a listed scheme, in upper or lower case. A leading
// space makes it fail, so callers trim first.
bool is_supported_url_scheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "file" || scheme == "ftp";
}

bool is_runnable_file_url(std::string_view url) {
  if (ascii_lower(url.substr(0, std::min<std::size_t>(5, url.size()))) != "file:") return false;
  // The comparison above has proved that at least five characters exist, so this cut cannot throw.
  std::string_view rest = url.substr(5);
  // "file://host/path" and "file:///path": the path starts at the first "/" after the authority.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Query and fragment are cut before decoding, so an escaped question mark stays part of the
  // name: "/a%3Fb?x" gives "/a?b". With neither sign present, min turns npos into the full length.
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  const std::string path = http::utf8_lossy(http::percent_decode(rest));
  if (path.empty()) return false;
  // The name alone decides here, so a desktop entry counts even when no such file exists.
  if (path.ends_with(".desktop")) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_mode & 0111) return true;
  std::ifstream in(path, std::ios::binary);
  char head[2] = {};
  return in.read(head, 2) && head[0] == '#' && head[1] == '!';
}

// The order decides which copy of a browser runs. A flatpak source looks only in the export
// folders, the user's before the system's, and PATH is left out.
std::vector<fs::path> browser_search_folders(const BookmarkSource& source,
                                             const std::optional<platform::RealUser>& user) {
  std::vector<fs::path> out;
  if (source.install == "flatpak") {
    if (user && user->home) out.push_back(fs::path(*user->home) / ".local/share/flatpak/exports/bin");
    out.push_back("/var/lib/flatpak/exports/bin");
    return out;
  }
  if (source.install == "snap") out.push_back("/snap/bin");
  if (const char* path = std::getenv("PATH")) {
    std::string_view p = path;
    for (;;) {
      const std::size_t colon = p.find(':');
      const std::string_view entry = p.substr(0, colon);
      if (entry.empty()) {
        std::error_code ec;
        out.push_back(fs::current_path(ec));
      } else {
        out.emplace_back(entry);
      }
      // The last entry must leave here: npos + 1 wraps to 0, so remove_prefix would take nothing
      // away and the loop would never end.
      if (colon == std::string_view::npos) break;
      p.remove_prefix(colon + 1);
    }
  }
  for (const char* f : {"/usr/local/bin", "/usr/bin", "/bin", "/snap/bin", "/opt/google/chrome"})
    out.emplace_back(f);
  return out;
}

std::vector<std::string> browser_program_names(const BookmarkSource& source) {
  const bool flatpak = source.install == "flatpak";
  switch (source.browser) {
    case BrowserKind::kChrome:
      return flatpak ? std::vector<std::string>{"com.google.Chrome"}
                     : std::vector<std::string>{"google-chrome-stable", "google-chrome"};
    case BrowserKind::kEdge:
      return flatpak ? std::vector<std::string>{"com.microsoft.Edge"}
                     : std::vector<std::string>{"microsoft-edge-stable", "microsoft-edge"};
    case BrowserKind::kBrave:
      return flatpak ? std::vector<std::string>{"com.brave.Browser"}
                     : std::vector<std::string>{"brave-browser", "brave"};
    case BrowserKind::kVivaldi:
      return flatpak ? std::vector<std::string>{"com.vivaldi.Vivaldi"}
                     : std::vector<std::string>{"vivaldi-stable", "vivaldi"};
    case BrowserKind::kChromium:
      return flatpak ? std::vector<std::string>{"org.chromium.Chromium"}
                     : std::vector<std::string>{"chromium", "chromium-browser"};
    case BrowserKind::kFirefox:
      return flatpak ? std::vector<std::string>{"org.mozilla.firefox"} : std::vector<std::string>{"firefox"};
    case BrowserKind::kOpera:
    case BrowserKind::kOperaGx:
      return {"opera"};
    case BrowserKind::kSafari:
      return {};
  }
  // Reached only by a value outside the listed kinds. An empty list, as for Safari, makes the
  // caller report that no executable was found.
  return {};
}

std::vector<std::string> browser_launch_args(const BookmarkSource& source, const std::string& url) {
  std::vector<std::string> args;
  if (source.browser == BrowserKind::kFirefox) {
    // Firefox's -P picks a profile by name, which works only if the name is set and belongs to one
    // profile; otherwise the profile's path is given.
    if (source.profile_name_unique && !source.profile_name.empty())
      args = {"-P", source.profile_name};
    else
      args = {"-profile", source.profile_path};
    args.push_back("-new-tab");
  } else if (!source.profile_dir.empty()) {
    args.push_back("--profile-directory=" + source.profile_dir);
  }
  args.push_back(url);
  return args;
}

// A fallback that works still reports why the source's browser failed. If both fail, only the
// default opener's error is returned, and the first one is found in the log.
std::expected<OpenOutcome, BookmarkError> run_open_task(const std::string& url, const BookmarkSource& source,
                                                        records::BookmarkOpenMode mode) {
  if (mode == records::BookmarkOpenMode::kDefault) {
    if (auto ok = open_url_with_default_handler(url); !ok) return std::unexpected(ok.error());
    return OpenOutcome{"default", std::nullopt};
  }
  auto in_source = open_url_in_source_browser(source, url);
  if (in_source) return OpenOutcome{"source", std::nullopt};
  base::log(base::LogLevel::warning, "bookmarks",
            fmt::format("bookmarks: open in {} failed: {}", source.id, in_source.error().message));
  if (auto ok = open_url_with_default_handler(url); !ok) return std::unexpected(ok.error());
  return OpenOutcome{"default_fallback", std::move(in_source.error().message)};
}

http::Handler bookmarks_open_handler(BookmarkRouteDeps deps) {
  return [deps = std::move(deps)](http::RequestContext& context) {
    std::optional<records::OpenRequest> request;
    if (http::has_json_content_type(context.request))
      if (auto parsed = json::parse<records::OpenRequest>(http::json_body_text(context.request)))
        request = std::move(*parsed);
    if (!request) return http::render_bad_request(context.reply, "invalid request");
    // The trimmed text is what gets checked, matched and started, so all later steps see the same
    // address.
    const std::string url(trim_unicode(request->url));
    const bool default_mode = request->mode == records::BookmarkOpenMode::kDefault;
    if (!is_supported_url_scheme(url) || (default_mode && is_runnable_file_url(url)))
      return http::render_bad_request(context.reply, "unsupported url scheme");
    const LocalEnvironment env = deps.environment();
    const LocalSources local = list_local_bookmark_sources(env);
    std::vector<BookmarkSource> candidates;
    if (default_mode) {
      candidates = local.sources;
    } else {
      if (!request->source_id) return http::render_bad_request(context.reply, "source_id is required");
      for (const auto& s : local.sources)
        if (s.id == *request->source_id) {
          candidates.push_back(s);
          break;
        }
      if (candidates.empty()) return http::render_json_error(context.reply, 404, "source not found");
    }
    std::optional<BookmarkSource> selected;
    // Results come in source order, so the first source holding the address is the one whose
    // browser is used. An old cache counts too; a source without any is passed over.
    for (const auto& load : load_bookmark_sources(candidates, local.cache_dir, false)) {
      if (!load.cache) continue;
      for (const auto& item : load.cache->items)
        if (item.url == url) {
          selected = load.source;
          break;
        }
      if (selected) break;
    }
    if (!selected) return http::render_json_error(context.reply, 404, "bookmark not found");
    // It starts as a failure because a default-made expected would hold an empty OpenOutcome and
    // read as success.
    std::expected<OpenOutcome, BookmarkError> outcome =
        bookmark_failure(BookmarkFailure::start, "open task failed");
    // An exception, such as a thread that cannot be started, becomes a 500 reply with its text
    // instead of leaving the handler.
    try {
      outcome = run_open_task(url, *selected, request->mode);
    } catch (const std::exception& e) {
      outcome = bookmark_failure(BookmarkFailure::start, fmt::format("open task failed: {}", e.what()));
    }
    if (!outcome) return http::render_json_error(context.reply, 500, outcome.error().message);
    json::Writer w;
    w.begin_object();
    w.member("opened_with", outcome->opened_with);
    w.member("source_error", outcome->source_error);
    w.end_object();
    reply_json_status(context.reply, 200, w.str());
  };
}

}  // namespace vandrelle::com::bookmarks
