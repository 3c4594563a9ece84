#include "desktop/core/activation_token.hpp"

#include <mutex>
#include <utility>

namespace vandrelle::desktop {

namespace {

struct Pending {
  std::string token;
  ActivationClock::time_point stored;
};

std::mutex g_mutex;
std::optional<Pending> g_pending_activation_token;  // guarded by g_mutex

}  // namespace

void store_activation_token(std::string token, ActivationClock::time_point now) {
  std::lock_guard lock(g_mutex);
  g_pending_activation_token = Pending{std::move(token), now};
}

std::optional<std::string> take_fresh_activation_token(ActivationClock::time_point now) {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(g_mutex);
    taken = std::exchange(g_pending_activation_token, std::nullopt);
  }
  if (!taken) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - taken->stored);
  if (age >= std::chrono::seconds(10)) return std::nullopt;
  return std::move(taken->token);
}

}  // namespace vandrelle::desktop
