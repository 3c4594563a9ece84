// Storage subcommands of the textrix tool: engine footers, the managed-file list and the writer
// lock of an index folder, as seen from the shell.
//   textrix footer write FILE < data   write stdin as FILE (a new file) followed by the footer
//   textrix footer check FILE          split and check FILE's footer; verify its CRC
//   textrix managed list DIR           print the managed paths of an index folder, one per line
//   textrix lock DIR SECONDS           hold DIR's writer lock for SECONDS seconds
#ifdef TEXTRIX_HAS_SRC_DIRECTORY

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "textrix/common/debug_text.hpp"
#include "textrix/common/textrix_error.hpp"
#include "textrix/src/directory/footer.hpp"
#include "textrix/src/directory/managed_directory.hpp"
#include "textrix/src/directory/mmap_directory.hpp"
#include "tools/textrix/command.hpp"

namespace {

using textrix::Path;

// The text the index writer shows when its lock is taken.
constexpr const char* kIndexLockText =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";

// Returns 1, the failure status, so a command can print its message and leave in one `return
// fail(...)`.
int fail(const std::string& message) {
  std::fprintf(stderr, "textrix: %s\n", message.c_str());
  return 1;
}

// Returns 2, which keeps a badly formed command line apart from a failed operation (1).
int usage(const char* line) {
  std::fprintf(stderr, "usage: textrix %s\n", line);
  return 2;
}

// The folder holding `file` (".") and the file's name inside it.
std::pair<Path, Path> split_path(const Path& file) {
  // A bare name such as "a.idx" has an empty parent, which becomes "."; "idx/a" gives "idx" and
  // "a". The directory calls below take the folder and the name separately.
  Path parent = file.parent_path();
  if (parent.empty()) parent = ".";
  return {parent, file.filename()};
}

// Turns the engine's open error into its display text, so callers can hand it straight to `fail`.
std::expected<textrix::MmapDirectory, std::string> open_folder(const Path& path) {
  auto dir = textrix::MmapDirectory::open(path);
  if (!dir) return std::unexpected(textrix::TextrixError::open_directory(dir.error()).display());
  return *std::move(dir);
}

// Copies standard input to a new file in chunks, then lets `terminate` finish it. Each failure
// returns early with status 1 and without calling `terminate`.
int footer_write(const Path& file) {
  const auto [folder, name] = split_path(file);
  auto dir = open_folder(folder);
  if (!dir) return fail(dir.error());
  auto writer = dir->create_writer(name);
  if (!writer) return fail(textrix::TextrixError::open_write(writer.error()).display());
  // The raw writer is taken out of `writer` and wrapped, so the body passes through FooterWriter
  // on its way to the file. After this line only `out` may be written to.
  textrix::DirectoryWriter out(std::make_unique<textrix::FooterWriter>(writer->into_inner()));
  // Running CRC of the body, kept only for the closing message; it is not handed to `out`.
  std::uint32_t crc = 0;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    // EINTR means a signal arrived before any data was read, so the read is simply repeated. Other
    // errors end the command.
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(textrix::IoError::from_errno(errno).display());
    }
    // Zero is end of input. With empty input this is reached at once, and the CRC printed is still
    // 0.
    if (n == 0) break;
    const std::span<const std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
    crc = textrix::crc32_update(crc, chunk);
    if (auto r = out.write(chunk); !r) return fail(r.error().display());
  }
  // Must come after the last chunk, since the footer follows the body. Its result is checked
  // because the closing write can fail too.
  if (auto r = out.terminate(); !r) return fail(r.error().display());
  std::printf("wrote %s: body %llu bytes, crc %u\n", file.c_str(),
              static_cast<unsigned long long>(out.bytes_written()), crc);
  return 0;
}

// Goes from cheap to costly: split off the footer, print it, test its version, and only then read
// the whole body for the CRC.
int footer_check(const Path& file) {
  const auto [folder, name] = split_path(file);
  auto dir = open_folder(folder);
  if (!dir) return fail(dir.error());
  auto whole = dir->open_slice(name);
  if (!whole) return fail(textrix::TextrixError::open_read(whole.error()).display());
  auto split = textrix::split_footer(*whole);
  if (!split)
    return fail(textrix::TextrixError::open_read(textrix::OpenReadError::io(split.error(), name)).display());
  const auto& [footer, body] = *split;
  // Printed before the checks, so the footer can be seen even when the version or the CRC is then
  // refused.
  std::printf("footer %s\nbody %llu bytes\n", footer.to_json().c_str(),
              static_cast<unsigned long long>(body.len()));
  if (auto v = textrix::check_footer_version(footer); !v) {
    return fail(textrix::TextrixError::incompatible_index(v.error()).display());
  }
  auto bytes = body.read_bytes();
  if (!bytes) return fail(textrix::TextrixError::io(bytes.error()).display());
  // Starts from 0 as `footer_write` does. That function feeds chunks and this one the whole body
  // in one call.
  const std::uint32_t crc = textrix::crc32_update(0, bytes->as_slice());
  if (crc != footer.crc)
    return fail(fmt::format("crc mismatch: footer says {}, body has {}", footer.crc, crc));
  std::printf("ok\n");
  return 0;
}

int managed_list(const Path& folder) {
  auto dir = open_folder(folder);
  if (!dir) return fail(dir.error());
  // ManagedDirectory takes over the directory through the unique_ptr; `dir` is moved from here and
  // must not be used again.
  auto managed = textrix::ManagedDirectory::wrap(std::make_unique<textrix::MmapDirectory>(*std::move(dir)));
  if (!managed) return fail(managed.error().display());
  for (const Path& p : managed->managed_paths()) std::printf("%s\n", textrix::path_plain(p).c_str());
  return 0;
}

// Checks the number before touching the folder, so a mistyped duration never takes the lock.
int hold_lock(const Path& folder, const std::string& seconds_text) {
  char* end = nullptr;
  const double seconds = std::strtod(seconds_text.c_str(), &end);
  // strtod leaves `end` at the start when it finds no number ("abc", ""), and at the first unread
  // character otherwise ("5s" stops at "s"). Both are refused, as are negative values; "1.5" is
  // accepted.
  if (end == seconds_text.c_str() || *end != '\0' || seconds < 0) return usage("lock DIR SECONDS");
  auto dir = open_folder(folder);
  if (!dir) return fail(dir.error());
  // `lock` is a local that lives until the function returns, so its lifetime spans the sleep
  // below. Narrowing its scope would defeat the command.
  auto lock = dir->take_lock(textrix::writer_lock_spec());
  if (!lock) return fail(textrix::TextrixError::lock_failure(lock.error(), kIndexLockText).display());
  std::printf("holding %s for %s s\n", (dir->root_path() / lock->lock_path()).c_str(), seconds_text.c_str());
  // Stdout to a pipe is block buffered. Without the flush, a script waiting for this line would
  // see it only after the sleep is over.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return 0;
}

// Registration happens while static objects are built, before main runs. `args` starts after the
// word "footer", so args[0] is the action and args[1] the file.
const textrix_tool::Registrar footer_cmd("footer", "footer write FILE < data | footer check FILE",
                                         [](const std::vector<std::string>& args) {
                                           if (args.size() == 2 && args[0] == "write")
                                             return footer_write(args[1]);
                                           if (args.size() == 2 && args[0] == "check")
                                             return footer_check(args[1]);
                                           return usage("footer write FILE < data | footer check FILE");
                                         });

const textrix_tool::Registrar managed_cmd("managed", "managed list DIR",
                                          [](const std::vector<std::string>& args) {
                                            if (args.size() == 2 && args[0] == "list")
                                              return managed_list(args[1]);
                                            return usage("managed list DIR");
                                          });

const textrix_tool::Registrar lock_cmd("lock", "lock DIR SECONDS", [](const std::vector<std::string>& args) {
  // This command has no action word: "lock idx 5" arrives as args[0] = "idx" and args[1] = "5".
  if (args.size() == 2) return hold_lock(args[0], args[1]);
  return usage("lock DIR SECONDS");
});

}  // namespace

#endif  // TEXTRIX_HAS_SRC_DIRECTORY
