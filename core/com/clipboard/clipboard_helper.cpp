/*
 * Puts files on the Wayland clipboard by way of a second process of the same program.
 * start_clipboard_helper launches it with a flag, the operation number and the paths, then waits
 * for one status line on its standard output. run_clipboard_helper is the other end: it checks the
 * paths, builds the payloads, offers them to the compositor and keeps answering paste requests
 * until the offer is cancelled. Both sides must agree on kReadyLine and kErrorPrefix. A thread per
 * launch owns the pipe and reaps the helper, so the launching call can return while the helper
 * lives on.
 */
#include "core/com/clipboard/clipboard_helper.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include "base/text_case.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/com/clipboard/clipboard_routes.hpp"
#include "core/platform/command.hpp"
#include "core/platform/daemon_environment.hpp"
#include "core/platform/real_user.hpp"
#include "core/platform/session_launch.hpp"
#include "data_control_client.h"

namespace vandrelle::com::clipboard {

namespace {

// The cast matters because isspace is undefined for negative values, which bytes above 0x7F can be
// as plain char.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// --- the Wayland side of the helper --------------------------------------------------------------

struct Offer {
  HelperPayload payload;
  wl_display* display = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  std::vector<wl_seat*> seats;
  bool cancelled = false;
};

// Called for each global during the first roundtrip. The manager is bound at version 1 even if the
// compositor offers more, and each seat is collected.
void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* offer = static_cast<Offer*>(data);
  if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    offer->manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 1u)));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0) {
    offer->seats.push_back(static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

// A pipe may take part of the data at a time, so whatever was written is cut off and the rest
// tried again.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs inside wl_display_dispatch and does not return until the reader has taken everything. The
// descriptor is made blocking first: on a full non-blocking pipe, write fails with EAGAIN, which
// write_all would take for a reader that went away. An unknown type gets an empty answer, as the
// descriptor is simply closed.
void on_send(void* data, zwlr_data_control_source_v1*, const char* mime, std::int32_t fd) {
  const base::UniqueFd owned(fd);  // handed over by the compositor; closing it ends the reader's copy
  const auto* offer = static_cast<Offer*>(data);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const std::string_view type(mime);
  if (type == "text/uri-list")
    write_all(fd, offer->payload.uri_list);
  else if (type == "x-special/gnome-copied-files")
    write_all(fd, offer->payload.gnome);
  else if (type == "application/x-kde-cutselection")
    write_all(fd, offer->payload.kde_marker);
}
// Just sets a flag. The loop in offer_and_serve sees it after the dispatch returns and does the
// disconnecting there.
void on_cancelled(void* data, zwlr_data_control_source_v1*) { static_cast<Offer*>(data)->cancelled = true; }
const zwlr_data_control_source_v1_listener kSourceListener = {on_send, on_cancelled};

void on_data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  // Offers of other clients are not read: let them go at once.
  zwlr_data_control_offer_v1_destroy(offer);
}
// The empty handlers are needed, because libwayland aborts when an event arrives for a listener
// slot that is null.
void on_selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
void on_finished(void*, zwlr_data_control_device_v1*) {}
void on_primary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
const zwlr_data_control_device_v1_listener kDeviceListener = {on_data_offer, on_selection, on_finished,
                                                              on_primary};

// Standard output is fully buffered on a pipe, so without the flush the parent would not see the
// line until its wait ran out.
void status_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The parent stops reading at the first newline, so a message of several lines would lose all but
// its first.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

std::expected<void, std::string> offer_and_serve(HelperPayload payload) {
  // The listeners hold the address of this local object, so the display has to be disconnected
  // before each return once it is connected.
  Offer offer;
  offer.payload = std::move(payload);
  offer.display = wl_display_connect(nullptr);
  const auto unavailable = [](std::string why) {
    return std::unexpected(fmt::format("Wayland data-control clipboard unavailable: {}", why));
  };
  if (offer.display == nullptr)
    return unavailable(fmt::format("cannot connect to the Wayland display: {}", std::strerror(errno)));
  wl_registry* registry = wl_display_get_registry(offer.display);
  wl_registry_add_listener(registry, &kRegistryListener, &offer);
  // The globals arrive during this roundtrip; before it, the manager and the seats are empty for
  // every compositor.
  wl_display_roundtrip(offer.display);
  if (offer.manager == nullptr) {
    wl_display_disconnect(offer.display);
    return unavailable("the compositor offers no data-control manager");
  }
  if (offer.seats.empty()) {
    wl_display_disconnect(offer.display);
    return unavailable("no seat");
  }
  zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(offer.manager);
  zwlr_data_control_source_v1_add_listener(source, &kSourceListener, &offer);
  // The protocol wants all types announced before the source becomes a selection.
  for (const char* mime : {"text/uri-list", "x-special/gnome-copied-files", "application/x-kde-cutselection"})
    zwlr_data_control_source_v1_offer(source, mime);
  for (wl_seat* seat : offer.seats) {
    zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(offer.manager, seat);
    zwlr_data_control_device_v1_add_listener(device, &kDeviceListener, &offer);
    zwlr_data_control_device_v1_set_selection(device, source);
  }
  // Waits until the compositor has handled the requests before readiness is reported. A protocol
  // error shows up as a negative result, a refused offer as cancelled.
  if (wl_display_roundtrip(offer.display) < 0 || offer.cancelled) {
    wl_display_disconnect(offer.display);
    return unavailable("the compositor did not take the offer");
  }
  status_line(kReadyLine);
  while (!offer.cancelled) {
    if (wl_display_dispatch(offer.display) < 0) {
      // The error text is taken before the disconnect, which may change errno.
      const std::string why = std::strerror(errno);
      wl_display_disconnect(offer.display);
      return std::unexpected(fmt::format("Clipboard serving failed: {}", why));
    }
  }
  wl_display_disconnect(offer.display);
  return {};
}

std::string replace_invalid(const char* text) {
  std::string s(text);
  if (base::is_valid_utf8(s)) return s;
  std::string out;
  for (unsigned char c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

// For URIs a and b with cut set, uri_list is "a\r\nb\r\n", gnome is "cut\na\nb" without a final
// newline, and kde_marker is "1".
HelperPayload helper_payload(const std::vector<std::string>& uris, bool cut) {
  HelperPayload p;
  p.gnome = cut ? "cut" : "copy";
  for (const std::string& uri : uris) {
    p.uri_list += uri + "\r\n";
    p.gnome.append(1, '\n').append(uri);
  }
  p.kde_marker.assign(1, cut ? '1' : '0');
  return p;
}

// Only the number 2 means cut; a missing or malformed argument counts as copy. "+2" and "002" are
// accepted, "12" and "2x" are not cut. The limit of ten digits fits any 32-bit value and keeps v
// from overflowing.
bool helper_operation_is_cut(std::optional<std::string_view> argument) {
  if (!argument) return false;
  std::string_view s = *argument;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v == 2;
}

// Without the flag this returns a default outcome at once and writes nothing. With it, argv[2] is
// the operation and the paths begin at argv[3]. A failure is both printed for the parent and
// returned to the caller.
HelperOutcome run_clipboard_helper(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kHelperFlag) return {};
  const auto fail = [](std::string error) {
    status_line(fmt::format("{} {}", kErrorPrefix, one_line(error)));
    return HelperOutcome{HelperOutcome::Kind::kFailed, std::move(error)};
  };
  // The optional views a temporary string that lives until the end of this statement. Kept in a
  // variable of its own, it would dangle.
  const bool cut = helper_operation_is_cut(
      argc > 2 ? std::optional<std::string_view>(replace_invalid(argv[2])) : std::nullopt);
  std::vector<std::string> paths;
  for (int i = 3; i < argc; ++i) paths.push_back(replace_invalid(argv[i]));
  if (paths.empty()) return fail("No files provided");
  // Every path is checked before anything is offered, so one missing file fails the whole request.
  // ENOTDIR means that a parent in the path is not a folder, which also counts as not existing.
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return fail(fmt::format("File does not exist: {}", path));
      return fail(fmt::format("Failed to access file '{}': {}", path, std::strerror(errno)));
    }
  }
  auto uris = paths_to_file_uris(paths);
  if (!uris) return fail(uris.error().message);
  // Blocks for as long as the offer is being served, so on success the return comes after the
  // clipboard has passed to someone else.
  auto served = offer_and_serve(helper_payload(*uris, cut));
  if (!served) return fail(served.error());
  return {HelperOutcome::Kind::kDone, ""};
}

// No value means that the stream ended without a single byte. An empty line is a different case
// and is reported as unexpected output.
std::expected<void, ClipboardError> parse_helper_status(std::optional<std::string> first_line) {
  if (!first_line)
    return clipboard_failure(ClipboardFailure::helper, "Clipboard helper exited without reporting status");
  const std::string line = trim(*first_line);
  if (line == kReadyLine) return {};
  if (line.starts_with(kErrorPrefix))
    return clipboard_failure(ClipboardFailure::helper,
                             trim(std::string_view(line).substr(kErrorPrefix.size())));
  return clipboard_failure(ClipboardFailure::helper,
                           fmt::format("Unexpected clipboard helper output: {}", line));
}

// The prefixed variable wins over the plain one, and an empty value counts as unset in both.
std::optional<std::string> real_user_env_var(const std::string& name) {
  for (const std::string& key : {"VANDRELLE_REAL_ENV_" + name, name}) {
    const char* v = std::getenv(key.c_str());
    if (v != nullptr && v[0] != '\0') return std::string(v);
  }
  return std::nullopt;
}

bool is_user_wayland_session() {
  if (real_user_env_var("WAYLAND_DISPLAY")) return true;
  const auto type = real_user_env_var("XDG_SESSION_TYPE");
  if (!type) return false;
  return base::ascii_lower(*type) == "wayland";
}

std::expected<void, ClipboardError> start_clipboard_helper(const std::vector<std::string>& files,
                                                           std::uint32_t operation) {
  std::error_code ec;
  std::string executable;
  // Inside an AppImage, /proc/self/exe points into a temporary mount, so the image file itself is
  // preferred when it exists.
  if (const char* image = std::getenv("APPIMAGE");
      image != nullptr && std::filesystem::is_regular_file(image, ec))
    executable = image;
  else
    executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (executable.empty())
    return clipboard_failure(ClipboardFailure::no_helper,
                             fmt::format("Failed to locate executable: {}", ec.message()));
  std::vector<std::string> args{std::string(kHelperFlag), std::to_string(operation)};
  args.insert(args.end(), files.begin(), files.end());
  platform::Command command(executable, args);
  command.in = platform::Stdio::null;
  command.out = platform::Stdio::pipe;
  command.err = platform::Stdio::null;
  if (const auto cwd = std::filesystem::current_path(ec); !ec) command.cwd = cwd;
  // A root process starts the helper as the desktop user, with that user's groups, home and
  // session environment, and gives up if that user cannot be found or is root itself.
  if (::geteuid() == 0) {
    const auto user = platform::resolve_real_user();
    if (!user || user->uid == 0)
      return clipboard_failure(ClipboardFailure::no_helper, "Unable to resolve desktop user for clipboard");
    if (user->home) command.cwd = *user->home;
    command.identity = platform::Identity{platform::user_groups(user->name, user->gid), user->gid, user->uid};
    platform::load_user_session_environment(command, *user);
    // The helper is the daemon's toolkit at one remove, without a window of its own.
    command.set(std::string(platform::kNoAccessibilityBridgeVariable), "1");
  } else {
    const std::string runtime = fmt::format("/run/user/{}", ::getuid());
    // A relative WAYLAND_DISPLAY is looked up in this folder, so it is filled in when unset. A
    // value already present is left alone.
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr && std::filesystem::is_directory(runtime, ec))
      command.set("XDG_RUNTIME_DIR", runtime);
    if (const auto display = real_user_env_var("WAYLAND_DISPLAY")) command.set("WAYLAND_DISPLAY", *display);
  }
  auto child = platform::start_command(command);
  if (!child)
    return clipboard_failure(ClipboardFailure::no_helper,
                             fmt::format("Failed to start clipboard helper: {}", child.error().message));
  // There is no reader thread yet to reap the child, so it is ended and waited for here; otherwise
  // it would stay as a zombie.
  if (child->stdout_fd < 0) {
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);
    return clipboard_failure(ClipboardFailure::no_helper, "Clipboard helper stdout unavailable");
  }
  // Shared with the thread, since after a timeout this function returns while the thread may still
  // have a result to set.
  auto promise = std::make_shared<std::promise<std::expected<void, ClipboardError>>>();
  auto future = promise->get_future();
  const pid_t pid = child->pid;
  const int fd = child->stdout_fd;
  // The reader owns the pipe and the child; it reaps the helper when the helper ends.
  std::thread([promise, pid, fd] {
    base::UniqueFd out(fd);
    std::string line;
    char buffer[8192];
    std::optional<std::string> read_error;
    bool got_any = false;
    // The line may come in pieces, so reading goes on until a newline, the end of the stream or an
    // error.
    while (line.find('\n') == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_error = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      // Tells an empty line from a stream that ended without any output; `line` is empty in both
      // cases once the newline is cut off.
      got_any = true;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    if (const auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    std::expected<void, ClipboardError> result;
    if (read_error)
      result = clipboard_failure(ClipboardFailure::helper,
                                 fmt::format("Failed to read clipboard helper output: {}", *read_error));
    else if (!base::is_valid_utf8(line))
      result =
          clipboard_failure(ClipboardFailure::helper,
                            "Failed to read clipboard helper output: stream did not contain valid UTF-8");
    else
      result = parse_helper_status(got_any ? std::optional<std::string>(line) : std::nullopt);
    // The result is handed over before waitpid, because a successful helper keeps running while it
    // serves the clipboard. Waiting first would turn each success into a timeout.
    promise->set_value(std::move(result));
    out.reset();  // a helper still writing gets a broken pipe instead of a full one
    ::waitpid(pid, nullptr, 0);
  }).detach();
  // On a timeout the helper is only killed here. That closes its end of the pipe, the thread's
  // read ends, and the thread reaps it.
  if (future.wait_for(kHelperWaitLimit) != std::future_status::ready) {
    // A late helper would take the clipboard after the caller's fallback did: end it now.
    ::kill(pid, SIGKILL);
    return clipboard_failure(ClipboardFailure::timed_out, "Timed out waiting for clipboard helper");
  }
  return future.get();
}

}  // namespace vandrelle::com::clipboard
