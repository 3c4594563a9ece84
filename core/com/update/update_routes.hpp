// The four update routes: GET /api/update/status, POST /api/update/download, GET
// /api/update/package and POST /api/update/apply. Token routes; none touches the name index.
//
// Nothing is trusted for being fetched over HTTPS alone: the manifest counts only once its
// signature verifies with the pinned key, the package only once its bytes match the signed digest
// (checked again before the apply script is written), and without a key every route refuses.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/com/update/update_context.hpp"
#include "core/http/router.hpp"

namespace vandrelle::com::update {

struct UpdateRouteInputs {
  std::string program_version;        // the running version ("2.37.1")
  UpdateService service;              // build_update_service() in the daemon
  std::filesystem::path signing_key;  // "config/update_signing_key"
  std::chrono::milliseconds exit_delay{900};
  // Ends the process after a started apply (the daemon: std::_Exit(0)); runs on a detached thread.
  std::function<void()> exit_process;
  // Starts the desktop program for the real user once `script_pid` has ended (the daemon, as root,
  // through the platform layer); may be empty.
  std::function<void(const UpdateContext&, pid_t script_pid)> restart_desktop;
};

http::Handler update_status_handler(UpdateRouteInputs inputs);
http::Handler update_download_handler(UpdateRouteInputs inputs);
http::Handler update_package_handler(UpdateRouteInputs inputs);
http::Handler update_apply_handler(UpdateRouteInputs inputs);

// Once the restarted daemon serves: for every update folder of the install root that the script
// marked "installed", the backup of the replaced program is removed, and the mark with it.
void finish_installed_updates(const std::filesystem::path& install_root);

// As root, for a desktop installation: a detached shell of the real user (their identity and
// session environment) that waits until `script_pid` has ended and then starts the install root's
// desktop program, which finds the restarted daemon. Nothing when no real user other than root is
// known.
void restart_desktop_as_real_user(const UpdateContext& context, pid_t script_pid);

}  // namespace vandrelle::com::update
