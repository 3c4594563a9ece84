#include "desktop/context_dialog/linux/dialog_runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace vandrelle::desktop::context_dialog {

namespace {

boost::asio::io_context* build_file_dialog_runtime() {
  try {
    auto* runtime = new boost::asio::io_context(1);
    std::thread([runtime] {
      auto guard = boost::asio::make_work_guard(*runtime);
      for (;;) {
        try {
          runtime->run();
          return;
        } catch (...) {
          // An operation that throws out of a completion handler must not end the run time
          // that every later operation needs.
        }
      }
    }).detach();
    return runtime;
  } catch (...) {
    std::fputs("file dialog runtime\n", stderr);
    std::abort();
  }
}

}  // namespace

boost::asio::io_context& file_dialog_runtime() {
  static boost::asio::io_context* runtime = build_file_dialog_runtime();
  return *runtime;
}

}  // namespace vandrelle::desktop::context_dialog
