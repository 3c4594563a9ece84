/*
 * Reads and writes the JSON file that holds the saved geometry of the main and the context search
 * window. Reading is lenient for single members: a bad value is dropped alone, while invalid
 * UTF-8, malformed JSON or another version makes the whole file count as absent. Each update
 * passes a builder to locked_update, which takes a separate lock file, parses the current file,
 * lets the builder change it and gives the result to write_window_geometry_json. That function
 * replaces the file by a rename, so readers need no lock.
 */
#include "desktop/core/window_geometry.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

#include "base/thread_random.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "core/util/json/reader.hpp"
#include "core/util/json/tree.hpp"
#include "core/util/json/writer.hpp"
#include "desktop/core/desktop_error.hpp"
#include "desktop/core/desktop_log.hpp"

namespace vandrelle::desktop {
namespace {

using Tree = nlohmann::json;

// ---- Reading: every member is optional; a value of the wrong type or out of range is absent.

std::optional<double> number_of(const Tree& obj, const char* key) {
  // Text such as "5" is not converted. Non-finite values must stop here: a NaN compares false with
  // every limit, so it would slip through the range checks of the callers, and read_ranged would
  // cast it to an integer.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> read_coordinate(const Tree& obj, const char* key) {
  auto v = number_of(obj, key);
  // The limit is tested before rounding, so 1000000.4 is absent rather than 1000000.
  if (!v || std::fabs(*v) > 1'000'000.0) return std::nullopt;
  return std::round(*v);
}

std::optional<double> read_extent(const Tree& obj, const char* key) {
  auto v = number_of(obj, key);
  // Zero and negative sizes count as absent. As rounding comes last, 0.3 is accepted and returned
  // as 0, so callers cannot rely on a result of at least 1.
  if (!v || !(*v > 0.0) || *v > 100'000.0) return std::nullopt;
  return std::round(*v);
}

std::optional<std::string> read_text(const Tree& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class T>
std::optional<T> read_ranged(const Tree& obj, const char* key) {
  auto v = number_of(obj, key);
  if (!v) return std::nullopt;
  // Rounds first, then checks the range, so the cast below is always defined. This holds for
  // 32-bit types, whose limits a double represents exactly; the maximum of a 64-bit type would
  // round up and let a value through that does not fit.
  const double r = std::round(*v);
  if (r < static_cast<double>(std::numeric_limits<T>::min()) ||
      r > static_cast<double>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(r);
}

// The pointer refers into `obj`, so it is valid only while the tree lives unchanged. A null, an
// array or any other non-object counts as a missing member.
const Tree* object_member(const Tree& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::optional<SavedMonitor> read_monitor(const Tree& parent) {
  const Tree* o = object_member(parent, "monitor");
  if (!o) return std::nullopt;
  SavedMonitor m;
  m.name = read_text(*o, "name");
  m.work_area_x = read_ranged<std::int32_t>(*o, "workAreaX");
  m.work_area_y = read_ranged<std::int32_t>(*o, "workAreaY");
  m.work_area_width = read_ranged<std::uint32_t>(*o, "workAreaWidth");
  m.work_area_height = read_ranged<std::uint32_t>(*o, "workAreaHeight");
  if (auto s = number_of(*o, "scaleFactor"); s && *s > 0.0) m.scale_factor = s;
  // A monitor without a single usable member is reported as absent. The readers below do the same,
  // so emptiness passes upwards: a rectangle holding just an empty monitor is absent too.
  if (m == SavedMonitor{}) return std::nullopt;
  return m;
}

std::optional<SavedRect> read_rect(const Tree& parent, const char* key) {
  const Tree* o = object_member(parent, key);
  if (!o) return std::nullopt;
  SavedRect r{read_monitor(*o), read_coordinate(*o, "x"), read_coordinate(*o, "y"), read_extent(*o, "width"),
              read_extent(*o, "height")};
  if (r == SavedRect{}) return std::nullopt;
  return r;
}

std::optional<SavedPosition> read_position(const Tree& parent) {
  const Tree* o = object_member(parent, "position");
  if (!o) return std::nullopt;
  SavedPosition p{read_monitor(*o), read_coordinate(*o, "x"), read_coordinate(*o, "y")};
  if (p == SavedPosition{}) return std::nullopt;
  return p;
}

std::optional<SavedSize> read_size(const Tree& parent, const char* key) {
  const Tree* o = object_member(parent, key);
  if (!o) return std::nullopt;
  SavedSize s{read_extent(*o, "width"), read_extent(*o, "height")};
  if (s == SavedSize{}) return std::nullopt;
  return s;
}

// ---- Writing, in the fixed member order.

void write_monitor(json::Writer& w, const SavedMonitor& m) {
  w.begin_object();
  if (m.name) w.member("name", *m.name);
  if (m.work_area_x) w.member("workAreaX", static_cast<std::int64_t>(*m.work_area_x));
  if (m.work_area_y) w.member("workAreaY", static_cast<std::int64_t>(*m.work_area_y));
  if (m.work_area_width) w.member("workAreaWidth", static_cast<std::uint64_t>(*m.work_area_width));
  if (m.work_area_height) w.member("workAreaHeight", static_cast<std::uint64_t>(*m.work_area_height));
  if (m.scale_factor) w.member("scaleFactor", *m.scale_factor);
  w.end_object();
}

// Expects an object to be open already. Rectangles and plain sizes share it, which keeps width
// before height in both.
void write_size_members(json::Writer& w, const std::optional<double>& width,
                        const std::optional<double>& height) {
  if (width) w.member("width", *width);
  if (height) w.member("height", *height);
}

void write_size(json::Writer& w, const SavedSize& s) {
  w.begin_object();
  write_size_members(w, s.width, s.height);
  w.end_object();
}

// Copies the text at once, because a later strerror call may overwrite the buffer it returns.
std::string errno_text(int e) { return std::strerror(e); }

// The names need not be unpredictable or unique: the caller opens with O_EXCL and draws again on a
// collision.
std::string random_chars(std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937_64& rng = base::thread_random();
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kAlphabet[rng() % kAlphabet.size()]);
  return out;
}

// Runs one locked read-modify-write. `build` answers the new file, or none to write nothing.
template <class Build>
std::expected<std::optional<WindowGeometryFile>, DesktopError> locked_update(
    const std::filesystem::path& path, const std::filesystem::path& lock_path, std::string_view write_message,
    Build&& build) {
  // Writes the message to the log and also returns it as the error, so both carry the same text.
  const auto fail_logged = [](std::string message) {
    desktop_log(message);
    return desktop_failure(DesktopError::Kind::file_system, std::move(message));
  };
  // The folder has to exist before the lock is opened, since O_CREAT makes the file but not its
  // parents. The lock lies beside the geometry file when its path comes from
  // window_geometry_lock_path.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return fail_logged(fmt::format("Failed to create geometry directory {}: {}",
                                     path.parent_path().string(), ec.message()));
  }
  // Owner-only and never through a link: the lock sits in the user's configuration folder.
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock)
    return fail_logged(
        fmt::format("Failed to open geometry lock file {}: {}", lock_path.string(), errno_text(errno)));
  // Waits without a time limit until the other holder lets go; a signal interrupting the wait just
  // starts it again. The lock is on its own file because each write replaces the geometry file,
  // and a lock on that would stay with the old one.
  int rc;
  do rc = ::flock(lock.get(), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return desktop_failure(DesktopError::Kind::file_system, errno_text(errno));

  // Starts as success with no file, which is what the caller gets when `build` answers none.
  std::expected<std::optional<WindowGeometryFile>, DesktopError> result;
  // Parsing must happen under the lock. If it came earlier, two processes could both start from
  // the same old file, and the later write would undo the other's change. Since the file is
  // rebuilt from the parsed values, members this code does not know are lost.
  std::optional<WindowGeometryFile> next = build(parse_window_geometry(path));
  if (next) {
    // The builders may start from an empty file. Without the version the written text would be
    // refused by the next parse.
    next->version = 1;
    if (auto written = write_window_geometry_json(path, *next); !written)
      result = fail_logged(fmt::format(fmt::runtime(write_message), path.string(), written.error().message));
    else
      result = std::move(next);
  }
  ::flock(lock.get(), LOCK_UN);
  return result;
}

// Unwraps both levels, so it may be used only with builders that always answer a file.
// create_geometry_from_legacy can answer none and therefore returns the result of locked_update
// directly.
GeometryResult required(std::expected<std::optional<WindowGeometryFile>, DesktopError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(**r);
}

constexpr std::string_view kWriteFailed = "Failed to write window geometry to {}: {}";

// Creates the context section on first use. The reference points into `file`, so it must not be
// used after `file` is moved from.
ContextWindowGeometry& context_of(WindowGeometryFile& file) {
  if (!file.context_search) file.context_search.emplace();
  return *file.context_search;
}

}  // namespace

std::optional<WindowGeometryFile> parse_window_geometry_text(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  json::Reader reader(text);
  auto tree = json::read_tree(reader);
  // finish() refuses anything left after the value, so {"version":1} x is unusable although its
  // beginning parses.
  if (!tree || !reader.finish() || !tree->is_object()) return std::nullopt;
  auto version = tree->find("version");
  if (version == tree->end() || !version->is_number_integer() || version->is_number_float())
    return std::nullopt;
  // Compares in the 64-bit type the tree holds. Narrowing to a 32-bit int first could turn
  // 4294967297 into 1.
  if (!(version->is_number_unsigned() ? version->get<std::uint64_t>() == 1
                                      : version->get<std::int64_t>() == 1))
    return std::nullopt;

  WindowGeometryFile file;
  file.version = 1;
  // An object under "main" or "contextSearch" yields a section even if nothing in it is usable.
  // Only the parts inside collapse to absent when empty.
  if (const Tree* m = object_member(*tree, "main")) {
    MainWindowGeometry g;
    g.normal = read_rect(*m, "normal");
    if (auto it = m->find("maximized"); it != m->end() && it->is_boolean()) g.maximized = it->get<bool>();
    file.main = std::move(g);
  }
  if (const Tree* c = object_member(*tree, "contextSearch")) {
    ContextWindowGeometry g;
    g.mode = read_text(*c, "mode");
    g.position = read_position(*c);
    g.compact = read_size(*c, "compact");
    g.full = read_size(*c, "full");
    file.context_search = std::move(g);
  }
  return file;
}

// None covers a missing file, a read error, an oversized file and unusable text alike; callers
// cannot tell them apart. It takes no lock, so it can also be called from inside locked_update.
std::optional<WindowGeometryFile> parse_window_geometry(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each block, so at most 1 MiB plus one 8 KiB buffer is ever held before giving
    // up.
    if (text.size() > (1u << 20)) return std::nullopt;  // a few hundred bytes when ours
  }
  return parse_window_geometry_text(text);
}

// Absent members are left out rather than written as null, and the text ends in a newline. The
// member order is fixed and compared literally by the tests, so moving a line here changes the
// file format's text.
std::string window_geometry_json(const WindowGeometryFile& file) {
  json::Writer w(json::Writer::Style::kIndented);
  w.begin_object();
  if (file.version) w.member("version", *file.version);
  if (file.main) {
    w.key("main");
    w.begin_object();
    if (const auto& n = file.main->normal) {
      w.key("normal");
      w.begin_object();
      if (n->monitor) {
        w.key("monitor");
        write_monitor(w, *n->monitor);
      }
      if (n->x) w.member("x", *n->x);
      if (n->y) w.member("y", *n->y);
      write_size_members(w, n->width, n->height);
      w.end_object();
    }
    if (file.main->maximized) w.member("maximized", *file.main->maximized);
    w.end_object();
  }
  if (const auto& c = file.context_search) {
    w.key("contextSearch");
    w.begin_object();
    if (c->mode) w.member("mode", *c->mode);
    if (const auto& p = c->position) {
      w.key("position");
      w.begin_object();
      if (p->monitor) {
        w.key("monitor");
        write_monitor(w, *p->monitor);
      }
      if (p->x) w.member("x", *p->x);
      if (p->y) w.member("y", *p->y);
      w.end_object();
    }
    if (c->compact) {
      w.key("compact");
      write_size(w, *c->compact);
    }
    if (c->full) {
      w.key("full");
      write_size(w, *c->full);
    }
    w.end_object();
  }
  w.end_object();
  std::string text = std::move(w).take();
  text.push_back('\n');
  return text;
}

// Takes no lock itself; locked_update holds it around the call. The new text goes to a temporary
// file in the same folder and is renamed over the old one, so a reader sees either the old file or
// the new one, never a part. If `path` is a link, the link itself is replaced.
std::expected<void, DesktopError> write_window_geometry_json(const std::filesystem::path& path,
                                                             const WindowGeometryFile& file) {
  if (!path.has_parent_path())
    return desktop_failure(DesktopError::Kind::file_system,
                           std::string("window geometry path has no parent"));
  const std::filesystem::path folder = path.parent_path();
  const std::string text = window_geometry_json(file);

  std::filesystem::path tmp;
  base::UniqueFd fd;
  // Only a name that is already taken leads to another try; any other error would repeat, so it
  // ends the call at once. The temporary file must be in the target folder because rename does not
  // work across file systems.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = folder / (".tmp" + random_chars(6));
    fd = base::UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST)
      return desktop_failure(DesktopError::Kind::file_system,
                             fmt::format("create {}: {}", tmp.string(), errno_text(errno)));
  }
  if (!fd)
    return desktop_failure(DesktopError::Kind::file_system,
                           fmt::format("create {}: {}", tmp.string(), errno_text(EEXIST)));

  const auto fail = [&](std::string_view step) {
    // errno is saved first, since closing and unlinking can change it. The unlink keeps failed
    // attempts from piling up temporary files.
    const int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return desktop_failure(DesktopError::Kind::file_system,
                           fmt::format("{} {}: {}", step, tmp.string(), errno_text(e)));
  };
  std::size_t done = 0;
  // write may accept only part of the text, so the loop continues from `done`. A return of 0
  // counts as a failure, as the loop could otherwise run forever.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the rename. Otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail("fsync");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename to " + path.string() + " from");
  fd.reset();
  // Makes the rename itself durable. The new file is already in place, so a failure here is
  // ignored.
  if (base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
  return {};
}

std::filesystem::path window_geometry_lock_path(const std::filesystem::path& geometry_path) {
  std::filesystem::path p = geometry_path;
  // Swaps the extension, so window-geometry.json is guarded by window-geometry.lock in the same
  // folder. Every process must derive the same path, or the lock excludes nobody.
  p.replace_extension("lock");
  return p;
}

GeometryResult update_main_geometry(const std::filesystem::path& path, const std::filesystem::path& lock_path,
                                    const MainGeometryUpdate& update) {
  return required(locked_update(path, lock_path, kWriteFailed, [&](std::optional<WindowGeometryFile> read) {
    WindowGeometryFile file = read.value_or(WindowGeometryFile{});
    MainWindowGeometry& main = file.main ? *file.main : file.main.emplace();
    main.maximized = update.geometry.maximized;
    if (update.geometry.normal) {
      main.normal = update.geometry.normal;
    } else {
      // Without a normal rectangle in the update, the stored one is kept for the later un-maximise
      // and only its monitor follows the window. For example 300 x 400 at (1, 2) stays as it is
      // when the window is maximised on another monitor. If neither side knows anything, "normal"
      // is left out.
      SavedRect kept = main.normal.value_or(SavedRect{});
      kept.monitor = update.current_monitor;
      main.normal = kept == SavedRect{} ? std::nullopt : std::optional<SavedRect>(kept);
    }
    return std::optional<WindowGeometryFile>(std::move(file));
  }));
}

GeometryResult update_context_geometry(const std::filesystem::path& path,
                                       const std::filesystem::path& lock_path, const SavedPosition& position,
                                       const SavedSize& size, bool full) {
  return required(locked_update(path, lock_path, kWriteFailed, [&](std::optional<WindowGeometryFile> read) {
    WindowGeometryFile file = read.value_or(WindowGeometryFile{});
    ContextWindowGeometry& c = context_of(file);
    // The position is shared by both layouts and replaced as a whole, but the size goes only to
    // the layout in use. Saving 1240 x 820 as full leaves a stored compact size of 560 x 720
    // alone.
    c.position = position;
    (full ? c.full : c.compact) = size;
    c.mode = full ? "full" : "compact";
    return std::optional<WindowGeometryFile>(std::move(file));
  }));
}

GeometryResult write_layout_mode(const std::filesystem::path& path, const std::filesystem::path& lock_path,
                                 bool full) {
  return required(locked_update(path, lock_path, kWriteFailed, [&](std::optional<WindowGeometryFile> read) {
    WindowGeometryFile file = read.value_or(WindowGeometryFile{});
    // Changes nothing but the mode; position and both sizes stay as they were read.
    context_of(file).mode = full ? "full" : "compact";
    return std::optional<WindowGeometryFile>(std::move(file));
  }));
}

std::expected<std::optional<WindowGeometryFile>, DesktopError> create_geometry_from_legacy(
    const std::filesystem::path& path, const std::filesystem::path& lock_path,
    const std::optional<SavedSize>& compact, const std::optional<SavedSize>& full) {
  return locked_update(
      path, lock_path, "Failed to write legacy window geometry to {}: {}",
      [&](const std::optional<WindowGeometryFile>&) -> std::optional<WindowGeometryFile> {
        // The file's presence is tested with the lock held, so two processes starting together
        // cannot both create it. The parsed value is not used: a file that exists but is unusable
        // still blocks the creation, and so does a dangling link, because symlink_status does not
        // follow it.
        std::error_code ec;
        if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec)
          return std::nullopt;
        WindowGeometryFile file;
        ContextWindowGeometry& c = context_of(file);
        // The mode is left unset, as the legacy data has sizes only.
        c.compact = compact;
        c.full = full;
        return file;
      });
}

}  // namespace vandrelle::desktop
