// openbox on the test's X server (the DISPLAY it inherits) for the life of the object.
//
// It counts as up once the window the root window names as its manager exists and is openbox's (a
// manager that was killed leaves that property behind naming a window that is gone) and it has
// listed the windows it manages, which it does once it is ready to manage new ones. Under load an
// openbox can also give up at once ("Failed to open the display") while the server answers the next
// client; one that exits before it is up is started again, and one that finds the last one's
// selection still held takes it over (--replace) instead of leaving.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vandrelle::base::testing {

class WindowManager {
 public:
  explicit WindowManager(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Asks it to leave (it gives up its selection and properties), killed after a second.
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool up() const { return up_; }
  // What the root window says of its manager and what openbox wrote, for a failure message.
  std::string diagnosis() const;

 private:
  void start();

  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// True when the root window names a live window as its manager, one called `name` when given.
bool window_manager_is_up(std::string_view name = {});

}  // namespace vandrelle::base::testing
