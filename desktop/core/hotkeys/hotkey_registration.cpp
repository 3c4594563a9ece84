/*
 * Shortcuts are offered to the facility in repeated attempts, and only those refused are carried
 * into the next attempt. Results go to HotkeyRegistrationState as permanent failures keyed by
 * shortcut id, which build_hotkey_status later turns into messages. Logging and sleeping go
 * through the hooks, so the timing is under the caller's control.
 */
#include "desktop/core/hotkeys/hotkey_registration.hpp"

#include <mutex>

#include <fmt/format.h>

namespace vandrelle::desktop::hotkeys {

namespace {

// The lock is held for a whole pass, including its waits, so a second caller may block for several
// seconds.
std::mutex& registration_lock() {
  static std::mutex lock;
  return lock;
}

constexpr int kAttempts = 5;
// One wait fits between each two attempts, indexed by attempt - 1, so raising kAttempts needs
// another entry here. A pass that keeps failing sleeps 5500 ms in total.
constexpr std::chrono::milliseconds kRetryWaits[] = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(750), std::chrono::milliseconds(1500),
    std::chrono::milliseconds(3000)};

}  // namespace

void register_hotkeys(ShortcutFacility& facility, const std::vector<RegisteredHotKey>& list,
                      std::string_view pass, HotkeyRegistrationState& state, const PassHooks& hooks) {
  std::lock_guard lock(registration_lock());
  std::vector<RegisteredHotKey> pending = list;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    hooks.log(fmt::format("Global hotkey registration {} attempt={} pending_count={}", pass, attempt,
                          pending.size()));
    std::vector<std::pair<RegisteredHotKey, std::string>> failed;
    for (const RegisteredHotKey& entry : pending) {
      // This check lets later passes repeat the full list without grabbing a held key twice. It
      // also clears a failure left by an earlier pass.
      if (facility.is_registered(entry.shortcut)) {
        hooks.log(fmt::format("Hotkey already registered during {}: {}", pass, entry.hot_key));
        state.clear_permanent_failure(entry.shortcut.id);
        continue;
      }
      auto registered = facility.register_shortcut(entry.shortcut);
      if (registered) {
        hooks.log(fmt::format(
            "Successfully registered hotkey during {}: {} shortcut={} id={} is_registered_after={}", pass,
            entry.hot_key, shortcut_text(entry.shortcut), entry.shortcut.id,
            facility.is_registered(entry.shortcut)));
        state.clear_permanent_failure(entry.shortcut.id);
        continue;
      }
      hooks.log(fmt::format("Failed to register hotkey '{}' during {} on attempt {}: {}", entry.hot_key, pass,
                            attempt, registered.error()));
      failed.emplace_back(entry, registered.error().message);
    }
    // An empty list also ends here, after one log line.
    if (failed.empty()) return;
    if (attempt < kAttempts) {
      hooks.sleep(kRetryWaits[attempt - 1]);
      pending.clear();
      // Moving the entries is fine because failed is rebuilt on the next attempt.
      for (auto& [entry, error] : failed) pending.push_back(std::move(entry));
      continue;
    }
    // Reached only after the fifth attempt, with the entries that attempt refused.
    for (auto& [entry, error] : failed) {
      hooks.log(fmt::format("Permanently failed to register hotkey '{}' during {}: {}", entry.hot_key, pass,
                            error));
      state.set_permanent_failure(entry.shortcut.id, error);
    }
  }
}

void run_hotkey_registration(ShortcutFacility& facility, const std::vector<RegisteredHotKey>& list,
                             HotkeyRegistrationState& state, const PassHooks& hooks) {
  using std::chrono::milliseconds;
  hooks.log("Global hotkey registration thread started initial_delay_ms=500");
  hooks.sleep(milliseconds(500));
  register_hotkeys(facility, list, "initial", state, hooks);
  // Counting the sleeps alone, passes start at 0.5, 6.5, 21.5 and 51.5 s; retries inside a pass
  // push the later ones back.
  for (const milliseconds wait : {milliseconds(6000), milliseconds(15000), milliseconds(30000)}) {
    hooks.sleep(wait);
    register_hotkeys(facility, list, "startup refresh", state, hooks);
  }
}

}  // namespace vandrelle::desktop::hotkeys
