// The native helper program, a sibling executable that owns the global hot keys when it runs:
// finding it and starting it, as the real user in their session when the daemon runs as root.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/daemon/step_error.hpp"
#include "core/platform/command.hpp"
#include "core/platform/real_user.hpp"

namespace vandrelle::daemon {

// "VandrelleNative", else "VandrelleNative.AppImage", in `folder`, when a regular file.
std::optional<std::filesystem::path> find_native_helper(const std::filesystem::path& folder);

// The helper's command: "--config" and the settings path when "config/config.json" is in the
// working folder; as root, the user's ids and session. No VANDRELLE_ variable passes on.
platform::Command native_helper_command(const std::filesystem::path& helper,
                                        const std::filesystem::path& work_dir,
                                        const std::optional<platform::RealUser>& user);

// Starts the helper and a thread that logs its end; answers when it has started.
std::expected<void, StepError> launch_native_helper(const std::filesystem::path& helper,
                                                    const std::filesystem::path& work_dir);

// The start sequence's step: embedded desktop mode and boot mode leave the helper alone; otherwise
// the helper is looked for in the launch, current and program folders and started.
void start_native_helper_step();
// Whether that step will start the daemon's built-in hot keys (no desktop program owns them, no
// helper is installed); decided again by the step itself.
bool builtin_hotkeys_planned();

}  // namespace vandrelle::daemon
