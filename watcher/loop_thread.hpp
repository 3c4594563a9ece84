// An engine's loop on a thread of its own, the same for every backend: started once the loop is set
// up; stopped from outside by joining it, or from inside the loop's own sink, where the running call
// is the last one and the thread, owning the loop from then on, frees it when it ends.
#pragma once

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "watcher/error.hpp"

namespace vandrelle::watcher {

template <class Loop>
std::optional<Error> start_loop_thread(std::thread& thread, const std::shared_ptr<Loop>& loop) {
  try {
    thread = std::thread([loop] { loop->run(); });
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value(), "starting the watcher thread");
  }
  return std::nullopt;
}

template <class Loop>
void stop_loop_thread(std::thread& thread, Loop& loop) {
  if (!thread.joinable()) return;
  if (loop.on_own_thread()) {
    loop.mute();
    loop.request_stop();
    thread.detach();
    return;
  }
  loop.request_stop();
  thread.join();
}

}  // namespace vandrelle::watcher
