#include "desktop/core/accessibility_mark.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/platform/process_start.hpp"

namespace vandrelle::desktop {
namespace {

namespace fs = std::filesystem;

// The name of a process that has ended: a child that was started and reaped.
std::string ended_process_name() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto started_at = platform::process_start_ticks(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return fmt::format("{} {}\n", child, started_at.value_or(0));
}

TEST(AccessibilityMarkTest, OnlyAMarkOfARunThatEndedMeansTheSwitchWasLeftOn) {
  const base::testing::TempDir tmp("vandrelle-a11y-mark-");
  const fs::path mark = tmp.path() / kAccessibilityMarkName;

  // No mark: the switch, whatever it shows, is the person's.
  EXPECT_FALSE(accessibility_left_on_by_earlier_run(mark));
  // This running process's own mark (another running instance, as seen by a second one) stays.
  ASSERT_TRUE(write_accessibility_mark(mark));
  struct stat st {};
  ASSERT_EQ(::stat(mark.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(accessibility_left_on_by_earlier_run(mark));
  // The program's own restore removes it.
  clear_accessibility_mark(mark);
  EXPECT_FALSE(fs::exists(mark));

  // A run that was killed with the switch on: its mark names a process that is gone.
  ASSERT_TRUE(base::write_file_atomic(mark, ended_process_name()));
  EXPECT_TRUE(accessibility_left_on_by_earlier_run(mark));
  // Clearing is for the writer's own mark only; the stale one goes once the switch is restored.
  clear_accessibility_mark(mark);
  EXPECT_TRUE(fs::exists(mark));
  remove_stale_accessibility_mark(mark);
  EXPECT_FALSE(accessibility_left_on_by_earlier_run(mark));

  // A mark that is not ours to read as a process (only this program writes it): left on too.
  ASSERT_TRUE(base::write_file_atomic(mark, "garbled"));
  EXPECT_TRUE(accessibility_left_on_by_earlier_run(mark));

  // Without a state folder nothing is written or found.
  EXPECT_FALSE(write_accessibility_mark({}));
  EXPECT_FALSE(accessibility_left_on_by_earlier_run({}));
}

}  // namespace
}  // namespace vandrelle::desktop
