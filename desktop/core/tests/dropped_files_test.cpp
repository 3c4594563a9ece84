/*
 * Checks how dropped files and folders are listed and then read back in chunks. One test builds a
 * folder tree with links and a pipe and compares the whole listing, errors included. The other
 * sends commands through the dispatcher with a stub host: a listing records which files a window
 * may read, and later reads are checked against it. Direct calls to read_dropped_chunk then cover
 * the size limits, with no listing involved.
 */
#include "desktop/core/dropped_files.hpp"

#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "desktop/core/commands.hpp"
#include "desktop/core/export_file.hpp"

namespace vandrelle::desktop {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> relative_files(const DroppedEntries& e) {
  std::vector<std::string> out;
  for (const auto& f : e.files) out.push_back(f.relative_path);
  return out;
}

TEST(DroppedFilesTest, WalkOrderLinksAndErrors) {
  base::testing::TempDir dir;
  const fs::path d = dir.path() / "d";
  fs::create_directories(d / "c");
  fs::create_directories(dir.path() / "x");
  std::ofstream(d / "b") << "b";
  // Created after b yet expected before it: names within a folder are listed in sorted order.
  std::ofstream(d / "a") << "a";
  std::ofstream(d / "c/z") << "z";
  std::ofstream(dir.path() / "single") << "s";
  fs::create_directory_symlink(dir.path() / "x", d / "c/linkdir");
  fs::create_symlink(d / "a", d / "c/linkfile");
  fs::create_symlink(dir.path() / "missing", d / "c/dangling");
  ::mkfifo((d / "c/pipe").c_str(), 0600);

  // The roots are a relative path, the unnamed root, a file, a folder and an empty folder. The
  // expected errors put the two refused roots first, with / ahead of a/b although it is passed
  // second, then those met inside d.
  auto e = collect_dropped_entries(
      {"a/b", "/", (dir.path() / "single").string(), d.string(), (dir.path() / "x").string()});
  EXPECT_EQ(relative_files(e), (std::vector<std::string>{"single", "d/a", "d/b", "d/c/linkfile", "d/c/z"}));
  // A link to a file is reported under its own path, not that of its target d/a.
  EXPECT_EQ(e.files[3].full_path, (d / "c/linkfile").string());
  EXPECT_EQ(e.directories, (std::vector<std::string>{"d", "d/c", "x"}));
  ASSERT_EQ(e.errors.size(), 5u);
  EXPECT_EQ(e.errors[0], (DroppedError{"/", "Drop a named file or folder"}));
  EXPECT_EQ(e.errors[1], (DroppedError{"a/b", "Expected an absolute source path"}));
  EXPECT_EQ(e.errors[2], (DroppedError{(d / "c/dangling").string(), "No such file or directory"}));
  EXPECT_EQ(e.errors[3], (DroppedError{(d / "c/linkdir").string(), "Directory symlinks are not traversed"}));
  EXPECT_EQ(e.errors[4],
            (DroppedError{(d / "c/pipe").string(), "Source is not a regular file or directory"}));

  auto empty = collect_dropped_entries({});
  EXPECT_TRUE(empty.files.empty() && empty.directories.empty() && empty.errors.empty());
}

// Host whose members do nothing or give a fixed answer. It leaves the base class's way of running
// tasks in place, which the helper run below relies on.
class NoHost : public CommandHost {
 public:
  bool window_exists(std::string_view) override { return true; }
  void set_always_on_top(std::string_view, bool) override {}
  std::expected<void, DesktopError> hide_window(std::string_view, std::string_view) override { return {}; }
  void deliver_main_action(const PendingMainWindowAction&) override {}
  void request_exit() override {}
  std::expected<void, DesktopError> initialize_context_window_geometry(
      bool, const std::optional<LegacyContextSizes>&) override {
    return {};
  }
  void set_context_window_layout_mode(bool) override {}
  bool suspend_when_hidden() override { return false; }
  std::uint16_t local_port() override { return 0; }
  void schedule_main_release(std::uint64_t, Checkpoint) override {}
};

TEST(DroppedFilesTest, ReadsOnlyListedFilesInChunks) {
  using nlohmann::json;
  base::testing::TempDir dir;
  const fs::path f = dir.path() / "f.bin";
  std::ofstream(f) << "hello world";
  const fs::path other = dir.path() / "other";
  std::ofstream(other) << "secret";
  NoHost host;
  // Task commands: the default host runs the work and the answer in place.
  const auto run = [&](const std::string& name, const json& args, const std::string& label = "main") {
    std::optional<CommandAnswer> answer;
    EXPECT_TRUE(dispatch_task_command({name, &args, label, ""}, host,
                                      [&](CommandAnswer a) { answer = std::move(a); }));
    return answer.value();
  };
  auto listed = run("list_dropped_upload_entries", json{{"paths", json::array({f.string()})}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["files"][0]["relative_path"], "f.bin");

  // Bytes 6 to 8 of the 11 in "hello world" are "wor", which leaves two unread, so eof is false.
  // Without a length the next read runs to the end and eof is true.
  auto chunk = run("read_dropped_upload_file", json{{"path", f.string()}, {"offset", 6}, {"length", 3}});
  ASSERT_TRUE(chunk) << chunk.error().message;
  EXPECT_EQ(decode_base64_strict((*chunk)["bytes_base64"].get<std::string>()).value(), "wor");
  EXPECT_EQ((*chunk)["eof"], false);
  chunk = run("read_dropped_upload_file", json{{"path", f.string()}, {"offset", 6}});
  EXPECT_EQ(decode_base64_strict((*chunk)["bytes_base64"].get<std::string>()).value(), "world");
  EXPECT_EQ((*chunk)["eof"], true);

  // Not in the window's latest listing, or asked by another window: refused.
  for (const auto& [path, label] : {std::pair{other.string(), std::string("main")},
                                    std::pair{f.string(), std::string("contextsearch")}}) {
    auto refused = run("read_dropped_upload_file", json{{"path", path}}, label);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Expected an absolute path to a regular file");
  }
  // A new listing for the same window replaces the earlier one, so f.bin, readable a moment ago,
  // is refused.
  run("list_dropped_upload_entries", json{{"paths", json::array({other.string()})}});
  EXPECT_FALSE(run("read_dropped_upload_file", json{{"path", f.string()}}));

  // A large sparse file is read a bounded chunk at a time.
  const fs::path big = dir.path() / "big";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::ftruncate(fd, 3ll << 30), 0);
    ::close(fd);
  }
  // Starts 10 bytes before the end of a 3 GiB file, past what a signed 32-bit offset can hold, and
  // asks for 2^40 bytes: the length is cut to the 10 that remain.
  auto part = read_dropped_chunk(big.string(), (3ull << 30) - 10, 1ull << 40);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), 10u);
  EXPECT_EQ(read_dropped_chunk(big.string(), 0, 1ull << 40)->size(), kMaxDroppedChunk);
  EXPECT_EQ(read_dropped_chunk(dir.path().string(), 0, 1).error().message,
            "Expected an absolute path to a regular file");
  EXPECT_EQ(read_dropped_chunk("f.bin", 0, 1).error().message, "Expected an absolute path to a regular file");
}

}  // namespace
}  // namespace vandrelle::desktop
