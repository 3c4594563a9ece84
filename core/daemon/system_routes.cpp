#include "core/daemon/system_routes.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.hpp"
#include "core/daemon/embedded_files.hpp"
#include "core/daemon/program_version.hpp"
#include "core/daemon/relaunch.hpp"
#include "core/http/json_body.hpp"
#include "core/util/json/json.hpp"

namespace vandrelle::daemon {

namespace fs = std::filesystem;

namespace {

void answer_ok(http::RequestContext& context) {
  context.reply.status = 200;
  if (!context.reply.headers.get("content-type"))
    context.reply.headers.set("content-type", "text/plain; charset=utf-8");
  context.reply.write("OK");
}

// Runs `action` 100 ms from now on a thread of its own, so the answer goes out first.
template <class F>
void after_answer(F action) {
  std::thread([action] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    action();
  }).detach();
}

}  // namespace

std::optional<fs::path> find_app_ancestor_dir(const fs::path& executable) {
  for (fs::path p = executable; !p.empty(); p = p.parent_path()) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (name != ".." && dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") return p;
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

void version_handler(http::RequestContext& context) {
  json::Writer w;
  w.begin_object();
  w.member("ver", kProgramVersion);
  w.end_object();
  http::reply_json(context.reply, std::move(w).take());
}

void agreement_handler(http::RequestContext& context) {
  const auto file = embedded_resource_file("agreement.txt");
  json::Writer w;
  w.begin_object();
  w.member("agreement", file ? file->bytes : std::string_view());
  w.end_object();
  http::reply_json(context.reply, std::move(w).take());
}

void status_handler(http::RequestContext& context) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const std::optional<fs::path> app = ec ? std::nullopt : find_app_ancestor_dir(exe);
  json::Writer w;
  w.begin_object();
  w.member("supported", false);
  w.member("app_path", app ? std::optional<std::string>(app->string()) : std::nullopt);
  w.member("executable_path", ec ? std::nullopt : std::optional<std::string>(exe.string()));
  w.member("full_disk_access", "unsupported");
  w.key("inaccessible_directories");
  w.begin_array();
  w.end_array();
  w.end_object();
  http::reply_json(context.reply, std::move(w).take());
}

void shutdown_handler(http::RequestContext& context) {
  answer_ok(context);
  after_answer([] {
    // Other threads are still serving; running static destructors under them could crash the
    // exit, so the buffers are flushed by hand and the process ends at once.
    std::fflush(nullptr);
    std::_Exit(0);
  });
}

void relaunch_handler(http::RequestContext& context) {
  answer_ok(context);
  after_answer([] {
    if (auto failed = relaunch_self(); !failed)
      base::log(base::LogLevel::error, "daemon", failed.error().message);
  });
}

}  // namespace vandrelle::daemon
