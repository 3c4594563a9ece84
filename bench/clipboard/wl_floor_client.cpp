// The floor for the Wayland clipboard helper: a bare client that does the same protocol work as
// the helper and nothing else (connect, bind the data-control manager and the seats, create a
// source with the three types, set it as the selection, one round trip), then prints the same
// ready line and serves nothing until a newer selection replaces its source.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>
#include <wayland-client.h>

#include "data_control_client.h"

namespace {

struct State {
  zwlr_data_control_manager_v1* manager = nullptr;
  std::vector<wl_seat*> seats;
  bool cancelled = false;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* s = static_cast<State*>(data);
  if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
    s->manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 1u)));
  else if (std::strcmp(interface, wl_seat_interface.name) == 0)
    s->seats.push_back(static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

void on_send(void*, zwlr_data_control_source_v1*, const char*, std::int32_t fd) { ::close(fd); }
void on_cancelled(void* data, zwlr_data_control_source_v1*) { static_cast<State*>(data)->cancelled = true; }
const zwlr_data_control_source_v1_listener kSource = {on_send, on_cancelled};

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return 3;
  State s;
  wl_registry_add_listener(wl_display_get_registry(display), &kRegistry, &s);
  wl_display_roundtrip(display);
  if (s.manager == nullptr || s.seats.empty()) return 4;
  zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(s.manager);
  zwlr_data_control_source_v1_add_listener(source, &kSource, &s);
  for (const char* mime : {"text/uri-list", "x-special/gnome-copied-files", "application/x-kde-cutselection"})
    zwlr_data_control_source_v1_offer(source, mime);
  for (wl_seat* seat : s.seats)
    zwlr_data_control_device_v1_set_selection(zwlr_data_control_manager_v1_get_data_device(s.manager, seat),
                                              source);
  if (wl_display_roundtrip(display) < 0 || s.cancelled) return 1;
  std::puts("VANDRELLE_CLIPBOARD_READY");
  std::fflush(stdout);
  while (!s.cancelled && wl_display_dispatch(display) >= 0) {
  }
  wl_display_disconnect(display);
  return 0;
}
