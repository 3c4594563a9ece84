// The file dialog worker against operations of our own on the real run time: generations guard
// navigations, deadlines set by the requester cut operations off, replies are shaped once.
#include "desktop/context_dialog/linux/dialog_worker.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "desktop/core/context_session.hpp"

namespace vandrelle::desktop::context_dialog {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(DialogRepliesTest, FoldersAndWarningsKeptOnceInOrder) {
  struct Case {
    std::vector<std::string> folders, warnings;
    std::vector<std::string> open_folders;
    std::optional<std::string> open_message, capture_message;
  };
  // Repeats are dropped at their later places and nothing is sorted: /b, /a, /b becomes /b, /a,
  // and the warnings w1, w2, w1 are joined as w1 and w2 with a line feed between. The two replies
  // part when there are no folders: the capture adds kNoOpenFolders after the warnings, while the
  // open folders reply carries the warnings alone, or no message.
  const Case cases[] = {
      {{}, {}, {}, std::nullopt, std::string(kNoOpenFolders)},
      {{"/a"}, {}, {"/a"}, std::nullopt, std::nullopt},
      {{"/b", "/a", "/b"}, {"w1", "w2", "w1"}, {"/b", "/a"}, "w1\nw2", "w1\nw2"},
      {{}, {"w1"}, {}, "w1", "w1\n" + std::string(kNoOpenFolders)},
  };
  for (const Case& c : cases) {
    const FileManagerLocations locations{c.folders, c.warnings};
    EXPECT_EQ(shape_open_folders_reply(locations), (OpenFolderList{c.open_folders, c.open_message}));
    // The 9 is just a capture id that has to come through unchanged.
    EXPECT_EQ(shape_capture_reply(locations, 9), (DialogCapture{c.open_folders, c.capture_message, 9}));
  }
}

TEST(DialogRuntimeTest, BuiltOnceAndDeadlinesEndOperations) {
  asio::io_context* seen[2] = {};
  // Each thread writes its own slot and both are joined before the comparison, so the slots need
  // no lock.
  std::thread a([&] { seen[0] = &file_dialog_runtime(); });
  std::thread b([&] { seen[1] = &file_dialog_runtime(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);

  std::atomic<bool> started = false;
  const DialogOperation<int> never = [&]() -> Awaited<int> {
    started = true;
    // An hour is far beyond the deadlines used here, so the deadline is what ends this operation.
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  EXPECT_EQ(wait_for_dialog_operation<int>(Clock::now() - 1ms, never, "late").error(),
            (DialogError{DialogFailure::timed_out, "late"}));
  // This has to be checked before the next wait, which does start the operation and sets the flag.
  EXPECT_FALSE(started) << "a passed deadline runs nothing";
  const auto begun = Clock::now();
  EXPECT_EQ(wait_for_dialog_operation<int>(Clock::now() + 150ms, never, "cut off").error(),
            (DialogError{DialogFailure::timed_out, "cut off"}));
  EXPECT_GE(Clock::now() - begun, 150ms);
  EXPECT_TRUE(started);
  const DialogOperation<int> quick = []() -> Awaited<int> { co_return 7; };
  EXPECT_EQ(*wait_for_dialog_operation<int>(Clock::now() + 5s, quick, "x"), 7);
}

// Operations of our own: the dialog "found" each capture, and every navigation it received.
struct FakeDesktop {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> navigations;  // dialog window, path
  int captures = 0;
  bool dialog_present = true;
  bool hang_navigation = false;
};

class DialogWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DialogOperations ops;
    ops.capture_file_dialog = [this](Deadline) -> Awaited<std::optional<FoundFileDialog>> {
      // The lock lives until the coroutine returns, which is fine here because nothing in this
      // body suspends.
      std::lock_guard lock(desktop_.mutex);
      ++desktop_.captures;
      if (!desktop_.dialog_present) co_return std::optional<FoundFileDialog>();
      // The count makes each dialog's window distinct, /dialog/1 and then /dialog/2, so a recorded
      // navigation tells which capture it belonged to. /tmp/x is listed twice to show that the
      // reply drops the repeat.
      co_return FoundFileDialog{{":1.5\n/dialog/" + std::to_string(desktop_.captures), "Save File", 42},
                                {{"/tmp/x", "/tmp/x", "/srv"}, {}}};
    };
    ops.set_dialog_location = [this](Deadline, CapturedFileDialog dialog,
                                     std::string path) -> Awaited<std::monostate> {
      bool hang = false;
      {
        // The inner block releases the mutex before the timer wait below; held across it, the lock
        // would block the other operations and the test's own check. A hanging navigation is not
        // recorded.
        std::lock_guard lock(desktop_.mutex);
        hang = desktop_.hang_navigation;
        if (!hang) desktop_.navigations.emplace_back(dialog.window, path);
      }
      if (hang) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return std::monostate{};
    };
    ops.read_open_folders = [](Deadline) -> Awaited<FileManagerLocations> {
      co_return FileManagerLocations{{"/home/u", "/home/u", "/srv"},
                                     {"GNOME Files did not expose its open tab locations."}};
    };
    set_dialog_operations(ops);
  }
  // The installed operations hold `this`, so they are replaced before the fixture object goes
  // away.
  void TearDown() override { set_dialog_operations({}); }
  FakeDesktop desktop_;
};

TEST_F(DialogWorkerTest, NavigationsReachOnlyTheDialogOfTheirOwnCapture) {
  auto first = request_dialog_capture();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->open_paths, (std::vector<std::string>{"/tmp/x", "/srv"}));
  EXPECT_FALSE((*first)->message);
  const std::uint64_t id = (*first)->capture_id;
  EXPECT_TRUE(request_dialog_navigation(id, "/tmp/x"));
  EXPECT_TRUE(request_dialog_navigation(id, "/srv")) << "the dialog stays for later navigations";

  auto second = request_dialog_capture();
  ASSERT_TRUE(second && *second);
  EXPECT_GT((*second)->capture_id, id);
  EXPECT_EQ(request_dialog_navigation(id, "/tmp/x").error().message, kDialogSessionExpired)
      << "an older session never reaches the newer dialog";
  EXPECT_TRUE(request_dialog_navigation((*second)->capture_id, "/tmp/x"));

  // A capture already late still forgets the dialog and takes a generation.
  EXPECT_EQ(request_dialog_capture(Clock::now() - 1ms).error(),
            (DialogError{DialogFailure::timed_out, std::string(kRequestTimedOut)}));
  // The late capture ran no operation, yet the id that worked a moment ago is now refused, and as
  // gone rather than timed out.
  EXPECT_EQ(request_dialog_navigation((*second)->capture_id, "/tmp/x").error(),
            (DialogError{DialogFailure::gone, std::string(kDialogSessionExpired)}));

  // A capture that finds no dialog answers nothing and leaves none to drive.
  desktop_.dialog_present = false;
  auto none = request_dialog_capture();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The late capture and the empty one each took a generation. If the second capture had id 2,
  // they took 3 and 4, so this asks for the empty capture's own id and is still refused, as no
  // dialog was kept for it.
  EXPECT_EQ(request_dialog_navigation((*second)->capture_id + 2, "/tmp/x").error().message,
            kDialogSessionExpired);

  std::lock_guard lock(desktop_.mutex);
  const std::vector<std::pair<std::string, std::string>> expected{
      {":1.5\n/dialog/1", "/tmp/x"}, {":1.5\n/dialog/1", "/srv"}, {":1.5\n/dialog/2", "/tmp/x"}};
  // Comparing the whole list also shows that none of the refused navigations reached the
  // operation.
  EXPECT_EQ(desktop_.navigations, expected);
}

TEST_F(DialogWorkerTest, DeadlinesComeFromTheRequest) {
  auto capture = request_dialog_capture();
  ASSERT_TRUE(capture && *capture);
  const std::uint64_t id = (*capture)->capture_id;
  EXPECT_EQ(request_dialog_navigation(id, "/tmp/x", Clock::now() - 1ms).error().message, kRequestTimedOut);
  desktop_.hang_navigation = true;
  const auto begun = Clock::now();
  // The id is still accepted after the late request above: a navigation that times out does not
  // forget the dialog, or this would fail as expired. An operation cut off while running also has
  // its own message, unlike a request that was late from the start.
  EXPECT_EQ(request_dialog_navigation(id, "/tmp/x", Clock::now() + 200ms).error(),
            (DialogError{DialogFailure::timed_out, "Linux file dialog navigation timed out"}));
  EXPECT_GE(Clock::now() - begun, 200ms);
  // The worker goes on serving: the open folders, each once, the warning as the message.
  auto folders = request_open_folders();
  ASSERT_TRUE(folders);
  EXPECT_EQ(*folders,
            (OpenFolderList{{"/home/u", "/srv"}, "GNOME Files did not expose its open tab locations."}));
}

TEST(DialogWorkerServicesTest, SessionCommandsGoThroughTheWorker) {
  // With no operations set, reading the open folders still succeeds and gives an empty list.
  set_dialog_operations({});
  install_file_dialog_services();
  const ContextSessionServices services = context_session_services();
  ASSERT_TRUE(services.read_open_folders && services.navigate_dialog);
  auto folders = services.read_open_folders();
  ASSERT_TRUE(folders);
  EXPECT_TRUE(folders->folders.empty());
  // No capture was made in this test, so there is no dialog that this id could match.
  EXPECT_EQ(services.navigate_dialog(12345, "/tmp").error().message, kDialogSessionExpired);
  // The services outlast the test unless cleared, so they are emptied for whatever runs next in
  // the process.
  set_context_session_services({});
}

}  // namespace
}  // namespace vandrelle::desktop::context_dialog
