// For the tests that run under xvfb-run: a closure run on the toolkit thread, waited for.
#pragma once

#include <future>

#include <gtest/gtest.h>

#include "core/com/icon/toolkit_worker.hpp"

namespace vandrelle::com::icon::toolkit_testing {

// Runs `f` on the toolkit thread (starting it when needed) and answers what it returned.
template <class F>
auto on_toolkit(F f) {
  request_main_thread_icon("/", 16);
  std::promise<decltype(f())> done;
  auto future = done.get_future();
  EXPECT_TRUE(post_to_main_thread([&] { done.set_value(f()); }));
  return future.get();
}

}  // namespace vandrelle::com::icon::toolkit_testing
