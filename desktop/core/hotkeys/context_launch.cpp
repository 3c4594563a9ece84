#include "desktop/core/hotkeys/context_launch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vandrelle::desktop::hotkeys {

namespace {

std::mutex g_services_mutex;
ContextCaptureServices g_services;  // guarded by g_services_mutex

std::atomic<std::uint64_t> g_session_counter{1};

ContextCaptureServices default_services() {
  ContextCaptureServices s;
  s.capture = [](const CancelFlag&, CaptureClock::time_point) { return std::any(); };
  s.publish = [](std::any) {
    ContextSession session;
    session.session_id = std::to_string(g_session_counter.fetch_add(1));
    session.mode = ContextSessionMode::unsupported;
    store_context_session(session, std::string("contextsearch"));
    return session;
  };
  return s;
}

}  // namespace

void set_context_capture_services(ContextCaptureServices services) {
  std::lock_guard lock(g_services_mutex);
  g_services = std::move(services);
}

ContextCaptureServices context_capture_services() {
  std::lock_guard lock(g_services_mutex);
  if (!g_services.capture || !g_services.publish) return default_services();
  return g_services;
}

void ContextCaptureState::advance() { generation_ = generation_ == UINT64_MAX ? 1 : generation_ + 1; }

std::pair<std::uint64_t, CancelFlag> ContextCaptureState::begin() {
  std::lock_guard lock(mu_);
  if (flag_) {
    flag_->store(true);
    flag_.reset();
  }
  advance();
  in_flight_ = true;
  flag_ = std::make_shared<std::atomic<bool>>(false);
  return {generation_, flag_};
}

bool ContextCaptureState::in_flight() {
  std::lock_guard lock(mu_);
  return in_flight_;
}

bool ContextCaptureState::cancel_pending() {
  std::lock_guard lock(mu_);
  if (!in_flight_) return false;
  advance();
  in_flight_ = false;
  if (flag_) {
    flag_->store(true);
    flag_.reset();
  }
  return true;
}

void ContextCaptureState::cancel_generation(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!in_flight_ || generation != generation_) return;
  advance();
  in_flight_ = false;
  if (flag_) {
    flag_->store(true);
    flag_.reset();
  }
}

bool ContextCaptureState::take_generation(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (!in_flight_ || generation != generation_) return false;
  in_flight_ = false;
  flag_.reset();
  return true;
}

std::optional<ContextSession> ContextCaptureState::publish_if_current(
    std::uint64_t generation, const std::function<ContextSession()>& publish) {
  std::lock_guard lock(mu_);
  if (!in_flight_ || generation != generation_) return std::nullopt;
  return publish();
}

std::uint64_t ContextCaptureState::generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

ContextCaptureState& context_capture_state() {
  static ContextCaptureState state;
  return state;
}

void begin_context_capture(ContextLaunchHost& host, ContextCaptureState& state,
                           const ContextCaptureServices& services) {
  auto [generation, flag] = state.begin();
  auto started =
      host.spawn(fmt::format("context-capture-{}", generation), [&host, &state, services, flag, generation] {
        run_context_capture(host, state, services, flag, generation);
      });
  if (!started) {
    state.cancel_generation(generation);
    host.forget_context_search_press();
    host.log(fmt::format("context_search failed to spawn background capture generation={}: {}", generation,
                         started.error()));
  }
}

void run_context_capture(ContextLaunchHost& host, ContextCaptureState& state,
                         const ContextCaptureServices& services, CancelFlag flag, std::uint64_t generation) {
  const auto deadline = CaptureClock::now() + kContextCaptureDeadline;
  std::any result = services.capture(flag, deadline);
  flag.reset();
  auto session = state.publish_if_current(generation, [&] { return services.publish(std::move(result)); });
  if (!session) {
    host.log(fmt::format("context_search capture generation={} cancelled before publish", generation));
    return;
  }
  // A session without an id was not stored: the page would get a session every command answers
  // with "expired", so no window opens for it.
  if (session->session_id.empty()) {
    host.log(fmt::format("context_search capture generation={} could not be published: {}", generation,
                         session->message.value_or(std::string())));
    state.cancel_generation(generation);
    host.forget_context_search_press();
    return;
  }
  host.log(fmt::format("context_search hotkey generation={} session_id={} mode={}", generation,
                       session->session_id, mode_name(session->mode)));
  const ContextSession copy = *session;
  if (!host.post_to_main(
          [&host, &state, copy, generation] { start_context_search(host, state, copy, generation); })) {
    host.log("context_search failed to schedule window presentation: the main loop is gone");
    clear_context_session(session->session_id);
    state.cancel_generation(generation);
  }
}

void start_context_search(ContextLaunchHost& host, ContextCaptureState& state, const ContextSession& session,
                          std::uint64_t generation) {
  if (!state.take_generation(generation)) {
    host.log(fmt::format("context_search discarded stale capture generation={} session_id={}", generation,
                         session.session_id));
    clear_context_session(session.session_id);
    return;
  }
  host.open_context_window(session);
}

std::string context_navigate_payload() {
  return nlohmann::json{{"route", "/context-search"}, {"window_label", "contextsearch"}}.dump();
}

std::string context_session_payload(const ContextSession& session) {
  return nlohmann::json{
      {"window_label", "contextsearch"}, {"session_id", session.session_id}, {"session", to_json(session)}}
      .dump();
}

std::string context_text_select_payload() { return nlohmann::json{{"window_label", "contextsearch"}}.dump(); }

}  // namespace vandrelle::desktop::hotkeys
