/*
 * Carries out the desktop commands that a page calls by name, through two entry points.
 * `invoke_dispatcher` compares the name, decodes the arguments through `Args` and returns the
 * answer directly. `dispatch_task_command` takes the slower ones: for dropped files it copies the
 * decoded values into a job for `run_task`, which hands the answer to `resolve` in a main-thread
 * job, and other names go on to `dispatch_context_command`. Window work goes through
 * `CommandHost`; process-wide flags and the idle state are updated before the host is asked to act
 * on them.
 */
#include "desktop/core/commands.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "core/daemon/relaunch.hpp"
#include "core/daemon/system_routes.hpp"
#include "core/platform/command.hpp"
#include "desktop/core/command_args.hpp"
#include "desktop/core/context_commands.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"
#include "desktop/core/dropped_files.hpp"
#include "desktop/core/export_file.hpp"
#include "desktop/core/flags.hpp"
#include "desktop/core/hotkeys/hotkey_rows.hpp"
#include "desktop/core/relaunch_exit.hpp"

namespace vandrelle::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Copies whole valid sequences and puts one U+FFFD for one bad byte, so a, FF, FE, b becomes a,
// two replacement characters, b. Text that leaves as JSON needs this, since nlohmann's dump throws
// on invalid UTF-8 by default.
std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = base::valid_utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The payload is decoded in full before anything is written, so bad base64 leaves no file behind.
// The answer is the path actually used, as the name is cleaned and the folder comes from a
// candidate list.
CommandAnswer save_export_file(const Args& args) {
  auto name = args.text("file_name");
  if (!name) return std::unexpected(name.error());
  auto content = args.text("content_base64");
  if (!content) return std::unexpected(content.error());
  auto bytes = decode_base64_strict(*content);
  if (!bytes)
    return desktop_failure(DesktopError::Kind::arguments,
                           "Invalid export payload: " + bytes.error().message());
  auto saved = save_export_bytes(clean_export_name(*name), *bytes, export_candidate_folders());
  if (!saved) return desktop_failure(DesktopError::Kind::file_system, saved.error().message());
  // The page receives text: bytes that are not UTF-8 become U+FFFD.
  return json(replace_invalid_utf8(saved->string()));
}

// Null and empty are tested first, so a getenv result can be passed straight in. stat follows
// symbolic links.
bool is_dir(const char* path) {
  struct stat st;
  return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const char* path) {
  struct stat st;
  return path && *path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Order matters: both flags are set before `request_exit`, so the exit path finds them, and the
// replacement is started before this process is asked to end. Its shell line sleeps two seconds
// first, which gives this process time to go.
CommandAnswer exit_for_relaunch(CommandHost& host) {
  g_exit_allowed = true;
  desktop_log("exit_for_relaunch invoked");
  g_relaunch_in_progress = true;
  std::string cwd = ".";
  // A directory named by the variable wins over the current one. `relaunch_command_line` sets the
  // variable again for the next process, so the choice survives repeated relaunches.
  if (const char* launch = std::getenv("VANDRELLE_LAUNCH_CWD"); is_dir(launch)) {
    cwd = launch;
  } else {
    std::error_code ec;
    if (const fs::path here = fs::current_path(ec); !ec) cwd = here.string();
  }
  std::string program;
  // In an AppImage, /proc/self/exe points into a mount that goes away when the program ends;
  // APPIMAGE names the image file itself, which can be started again.
  if (const char* image = std::getenv("APPIMAGE"); is_regular(image)) {
    program = image;
  } else {
    std::error_code ec;
    if (const fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec) program = exe.string();
  }
  if (!program.empty()) {
    const std::string nohup = is_regular("/usr/bin/nohup") ? "/usr/bin/nohup" : "nohup";
    // A session of its own and the null device as its streams: the relaunch outlives this process.
    // A failed start is not reported: this process ends either way.
    platform::Command relaunch(nohup, {"/bin/sh", "-c", relaunch_command_line(cwd, program)});
    relaunch.cwd = cwd;
    (void)platform::start_detached(std::move(relaunch));
  }
  host.request_exit();
  // Without a thread the program still ends through the exit it asked of its event loop.
  if (!context_dialog::start_delayed_exit_after_relaunch()) desktop_log("exit_for_relaunch: no delayed exit");
  return json(nullptr);
}

CommandAnswer open_external_url(const Args& args) {
  auto url = args.text("url");
  if (!url) return std::unexpected(url.error());
  std::string_view trimmed = *url;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
    trimmed.remove_suffix(1);
  // Compared after trimming, and case counts. The prefix ends in a slash, so a longer host that
  // merely begins with the same name does not match.
  if (!trimmed.starts_with(kExternalUrlPrefix))
    return desktop_failure(DesktopError::Kind::arguments, std::string("Unsupported external url"));
  // The page's text is one argument of xdg-open, never part of a shell line.
  const std::string target(trimmed);
  // Reaped by a thread so the finished opener leaves no zombie.
  if (auto started = platform::spawn_detached(platform::Command("xdg-open", {target})); !started)
    return desktop_failure(DesktopError::Kind::process,
                           fmt::format("Failed to open url: {}", std::strerror(started.error().code)));
  return json(nullptr);
}

CommandAnswer hide_context_window(const Args& args, CommandHost& host) {
  auto label_arg = args.optional_text("window_label");
  if (!label_arg) return std::unexpected(label_arg.error());
  const std::string label = label_arg->value_or("contextsearch");
  if (!host.window_exists(label))
    return desktop_failure(DesktopError::Kind::not_found, fmt::format("Window not found: {}", label));
  desktop_log(fmt::format("hide_context_window invoked target_label={}", label));
  // Hiding main by command also cancels a pending show at startup and marks the window as hidden
  // by the user. Both are set before the hide, so code that runs during it already sees them.
  if (label == "main") {
    g_startup_auto_show_pending = false;
    g_main_window_hidden_by_user = true;
  }
  host.set_always_on_top(label, false);
  if (auto hidden = host.hide_window(label, "hide context window command"); !hidden)
    return desktop_failure(DesktopError::Kind::failed,
                           fmt::format("Failed to hide {}: {}", label, hidden.error().message));
  return json(nullptr);
}

// A ready report from another window changes nothing; otherwise the context window could take the
// action queued for main. A queued action is delivered here, before this call's own answer is
// returned.
CommandAnswer desktop_window_ready(const CommandCall& call, CommandHost& host) {
  if (call.window_label != "main") return json(nullptr);
  auto action = main_window_page_state().mark_ready();
  desktop_log(fmt::format("main page ready; queued action {}", action ? "delivered" : "none"));
  if (action) host.deliver_main_action(*action);
  return json(nullptr);
}

// Serves both layout commands; `initialize` picks the error text and the host call. The window is
// checked before the arguments, so a call from main gets the window error even if its `mode` is
// bad.
CommandAnswer context_layout_command(const CommandCall& call, const Args& args, CommandHost& host,
                                     bool initialize) {
  if (call.window_label != "contextsearch")
    return desktop_failure(
        DesktopError::Kind::failed,
        std::string(initialize ? "Window geometry initialization is only available for contextsearch"
                               : "Window layout switching is only available for contextsearch"));
  auto mode = args.text("mode");
  if (!mode) return std::unexpected(mode.error());
  // Whatever `mode_is_compact` does not take as compact means full; an unknown mode is not an
  // error.
  const bool full = !mode_is_compact(*mode);
  if (!initialize) {
    host.set_context_window_layout_mode(full);
    return json(nullptr);
  }
  static const json kNoArgs = json::object();
  auto legacy = read_legacy_sizes(call.args ? *call.args : kNoArgs);
  if (!legacy)
    return desktop_failure(
        DesktopError::Kind::arguments,
        fmt::format("invalid args `legacy_sizes` for command `{}`: {}", call.name, legacy.error().message));
  if (auto done = host.initialize_context_window_geometry(full, *legacy); !done)
    return std::unexpected(done.error());
  return json(nullptr);
}

// Narrower than the access table, which also admits the `contextsearch` window. The port is asked
// for on each call because the daemon may have moved.
bool is_main_local_page(const CommandCall& call, CommandHost& host) {
  return call.window_label == "main" && is_local_page_url(call.page_url, host.local_port());
}

// Bad arguments are errors, but a call that is merely not eligible gets the same null as an
// accepted one. The idle state is consulted last, so a caller refused by the setting or the page
// test never reaches it. An accepted checkpoint is scheduled under the next epoch: a page that
// sends 7 leads to a release with 8.
CommandAnswer checkpoint_hidden_main_window(const CommandCall& call, const Args& args, CommandHost& host) {
  auto epoch = args.unsigned64("epoch");
  if (!epoch) return std::unexpected(epoch.error());
  const json* raw = args.raw("checkpoint");
  if (!raw)
    return desktop_failure(
        DesktopError::Kind::arguments,
        fmt::format("invalid args `checkpoint` for command `{}`: command {} missing required key "
                    "checkpoint",
                    call.name, call.name));
  auto checkpoint = checkpoint_from_json(*raw);
  if (!checkpoint)
    return desktop_failure(
        DesktopError::Kind::arguments,
        fmt::format("invalid args `checkpoint` for command `{}`: {}", call.name, checkpoint.error().message));
  // Dropped silently unless every condition holds: the page learns nothing either way.
  if (host.suspend_when_hidden() && is_main_local_page(call, host) &&
      accept_main_checkpoint(idle_state(), *epoch, *checkpoint))
    host.schedule_main_release(*epoch + 1, std::move(*checkpoint));
  return json(nullptr);
}

CommandAnswer take_main_window_checkpoint(const CommandCall& call, CommandHost& host) {
  if (!is_main_local_page(call, host)) return json(nullptr);
  auto checkpoint = take_checkpoint(idle_state());
  if (!checkpoint) return json(nullptr);
  return json{{"route", checkpoint->route}, {"views", checkpoint->views}};
}

// The listing is remembered per window: a read names one of its files or is refused.
json dropped_entries_json(const DroppedEntries& entries) {
  json files = json::array(), directories = json::array(), errors = json::array();
  for (const auto& f : entries.files)
    files.push_back(json{{"full_path", replace_invalid_utf8(f.full_path)},
                         {"relative_path", replace_invalid_utf8(f.relative_path)}});
  for (const auto& d : entries.directories) directories.push_back(replace_invalid_utf8(d));
  for (const auto& e : entries.errors)
    errors.push_back(json{{"path", replace_invalid_utf8(e.path)}, {"error", replace_invalid_utf8(e.error)}});
  json out = json::object();
  out["files"] = std::move(files);
  out["directories"] = std::move(directories);
  out["errors"] = std::move(errors);
  return out;
}

// Runs `work` on a blocking worker and answers on the main thread; a worker that throws answers
// `failure` followed by its text.
void run_task(CommandHost& host, Resolver resolve, std::string failure, std::function<CommandAnswer()> work) {
  host.run_blocking(
      [&host, resolve = std::move(resolve), failure = std::move(failure), work = std::move(work)] {
        CommandAnswer answer;
        // An exception must not leave the worker: the page would be left without an answer, and on
        // a plain thread the program would end.
        try {
          answer = work();
        } catch (const std::exception& e) {
          answer = desktop_failure(DesktopError::Kind::failed, failure + e.what());
        } catch (...) {
          answer = desktop_failure(DesktopError::Kind::failed, failure + "unknown failure");
        }
        // `resolve` runs in the posted job, on the main thread. It is copied because this closure
        // is const, while the local answer can be moved.
        host.post_to_main([resolve, answer = std::move(answer)]() mutable { resolve(std::move(answer)); });
      });
}

// True means the call was handled, an error included. `resolve` is a reference so that it is moved
// from only once a name matches; after false, `dispatch_task_command` still has it to pass on.
bool dispatch_dropped_command(const CommandCall& call, const Args& args, CommandHost& host,
                              Resolver& resolve) {
  if (call.name == "list_dropped_upload_entries") {
    auto paths = args.text_list("paths");
    if (!paths) {
      resolve(std::unexpected(paths.error()));
      return true;
    }
    run_task(host, std::move(resolve), "Dropped file listing failed: ",
             [label = call.window_label, paths = std::move(*paths)]() -> CommandAnswer {
               // Works on copies of the label and paths, since the call may be gone by now. The
               // listing is remembered before it is answered, so the page's first read already
               // finds it.
               const DroppedEntries entries = collect_dropped_entries(paths);
               remember_dropped_listing(label, entries);
               return dropped_entries_json(entries);
             });
    return true;
  }
  if (call.name == "read_dropped_upload_file") {
    // One chunk of a dropped file: {"bytes_base64": ..., "eof": bool}.
    auto path = args.text("path");
    // Errors travel along the chain: a bad `path` becomes the error of `offset`, then of `length`,
    // so testing `length` alone covers the three and reports the first.
    auto offset = path ? args.optional_unsigned64("offset") : std::unexpected(path.error());
    auto length = offset ? args.optional_unsigned64("length") : std::unexpected(offset.error());
    if (!length) {
      resolve(std::unexpected(length.error()));
      return true;
    }
    run_task(host, std::move(resolve), "Dropped file read failed: ",
             [label = call.window_label, path = *path, offset = offset->value_or(0),
              length = length->value_or(kMaxDroppedChunk)]() -> CommandAnswer {
               if (!dropped_path_admitted(label, path))
                 return desktop_failure(DesktopError::Kind::arguments,
                                        std::string("Expected an absolute path to a regular file"));
               const std::uint64_t want = std::min(length, kMaxDroppedChunk);
               auto bytes = read_dropped_chunk(path, offset, want);
               if (!bytes) return std::unexpected(bytes.error());
               // Compared with the capped size, not the requested one: were the limit 4 and the
               // request 10, 4 bytes would answer false and 3 would answer true. A file that ends
               // exactly on a full chunk is therefore reported as ended only by a further read.
               const bool eof = bytes->size() < want;
               return json{{"bytes_base64", encode_base64(*bytes)}, {"eof", eof}};
             });
    return true;
  }
  return false;
}

// An application path with invalid UTF-8 is refused here, not repaired as dropped paths are.
// `app_path` is null when the program's link can't be read or no application directory is found
// above it.
CommandAnswer get_macos_permissions() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const auto app = ec ? std::nullopt : daemon::find_app_ancestor_dir(exe);
  json out = json::object();
  out["supported"] = false;
  if (app) {
    const std::string text = app->string();
    if (!base::is_valid_utf8(text))
      return desktop_failure(DesktopError::Kind::arguments,
                             std::string("path contains invalid UTF-8 characters"));
    out["app_path"] = text;
  } else {
    out["app_path"] = nullptr;
  }
  out["accessibility"] = nullptr;
  out["screen_capture"] = nullptr;
  return out;
}

}  // namespace

std::string not_found_message(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string relaunch_command_line(std::string_view cwd, std::string_view program) {
  // For /home/u and /opt/v the line is: sleep 2 && cd '/home/u' && VANDRELLE_LAUNCH_CWD='/home/u'
  // '/opt/v' >/dev/null 2>&1. Through the && chain, nothing is started if the directory is gone.
  const std::string q = daemon::shell_single_quote(cwd);
  return fmt::format("sleep 2 && cd {} && VANDRELLE_LAUNCH_CWD={} {} >/dev/null 2>&1", q, q,
                     daemon::shell_single_quote(program));
}

bool dispatch_task_command(const CommandCall& call, CommandHost& host, Resolver resolve) {
  const Args args(call);
  if (dispatch_dropped_command(call, args, host, resolve)) return true;
  return dispatch_context_command(call, args, host, resolve);
}

std::optional<CommandAnswer> invoke_dispatcher(const CommandCall& call, CommandHost& host) {
  const Args args(call);
  const std::string_view name = call.name;
  if (name == "save_export_file") return save_export_file(args);
  if (name == "exit_for_relaunch") return exit_for_relaunch(host);
  if (name == "open_external_url") return open_external_url(args);
  if (name == "hide_context_window") return hide_context_window(args, host);
  if (name == "desktop_window_ready") return desktop_window_ready(call, host);
  // Here the arguments are checked and nothing else happens; a well-formed call is answered with
  // null.
  if (name == "set_desktop_window_memory_usage_target") {
    if (auto low = args.flag("low"); !low) return std::unexpected(low.error());
    if (auto reason = args.optional_text("reason"); !reason) return std::unexpected(reason.error());
    return json(nullptr);
  }
  if (name == "get_macos_permissions") return get_macos_permissions();
  if (name == "first_start_token") {
    const auto token = host.first_start_token();
    return token ? json(*token) : json(nullptr);
  }
  if (name == "get_hotkey_status") {
    const auto status = hotkeys::hotkey_status_from_source();
    if (!status)
      return desktop_failure(DesktopError::Kind::failed,
                             std::string("Hotkeys have not been initialized yet."));
    return json::parse(*status);
  }
  if (name == "checkpoint_hidden_main_window") return checkpoint_hidden_main_window(call, args, host);
  if (name == "take_main_window_checkpoint") return take_main_window_checkpoint(call, host);
  if (name == "initialize_context_window_geometry") return context_layout_command(call, args, host, true);
  if (name == "set_context_window_layout_mode") return context_layout_command(call, args, host, false);
  if (name == "open_macos_permission") {
    // Decoded although the answer is fixed, so a malformed call gets its argument error and not
    // the platform message. The file-menu command below does the same.
    if (auto permission = args.text("permission"); !permission) return std::unexpected(permission.error());
    return desktop_failure(DesktopError::Kind::failed, std::string("macOS only"));
  }
  if (name == "show_native_file_context_menu") {
    if (auto paths = args.text_list("paths"); !paths) return std::unexpected(paths.error());
    if (auto x = args.int32("client_x"); !x) return std::unexpected(x.error());
    if (auto y = args.int32("client_y"); !y) return std::unexpected(y.error());
    return desktop_failure(DesktopError::Kind::failed,
                           std::string("Native file context menu is only available on Windows."));
  }
  return std::nullopt;
}

}  // namespace vandrelle::desktop
