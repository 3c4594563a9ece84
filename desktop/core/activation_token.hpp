// The activation token that the desktop portal hands over with a shortcut activation. On Wayland a
// program may bring its window to the front only with such a token from the compositor; it is kept
// here until the next window presentation takes it, used or not.
//
// Thread-safe: the portal's task stores, the main thread takes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vandrelle::desktop {

using ActivationClock = std::chrono::steady_clock;

// Keeps `token` with the time it came, replacing an older one.
void store_activation_token(std::string token, ActivationClock::time_point now = ActivationClock::now());

// Takes the kept token out (none is kept afterwards); answers it only when it came less than 10
// whole seconds before `now`: an older one belongs to a press the user has long forgotten.
std::optional<std::string> take_fresh_activation_token(
    ActivationClock::time_point now = ActivationClock::now());

}  // namespace vandrelle::desktop
