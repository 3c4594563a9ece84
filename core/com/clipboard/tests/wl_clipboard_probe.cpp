// A small Wayland clipboard client of our own for the tests: lists the types of the current
// clipboard offer, or prints the bytes of one type, through the data-control interface.
//   wl_clipboard_probe types        one MIME type a line
//   wl_clipboard_probe get TYPE     the bytes
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include "data_control_client.h"

namespace {

// Shared by all the listeners through their data pointer. An offer is first announced and its
// types collected in the pending fields; they move to the selection fields once the compositor
// names that offer as the clipboard.
struct State {
  zwlr_data_control_manager_v1* manager = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_offer_v1* pending = nullptr;
  std::vector<std::string> pending_types;
  zwlr_data_control_offer_v1* selection = nullptr;
  std::vector<std::string> types;
  bool got_selection = false;
};

// Called once for each global the compositor announces. Of several seats the first is kept.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* s = static_cast<State*>(data);
  if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
    s->manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  else if (std::strcmp(interface, wl_seat_interface.name) == 0 && s->seat == nullptr)
    s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
}
void on_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_remove};

void on_offer_type(void* data, zwlr_data_control_offer_v1*, const char* type) {
  static_cast<State*>(data)->pending_types.emplace_back(type);
}
const zwlr_data_control_offer_v1_listener kOffer = {on_offer_type};

// The listener has to be attached here, inside the event, because the offer's type events follow
// straight after it and would otherwise be lost.
void on_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<State*>(data);
  s->pending = offer;
  s->pending_types.clear();
  zwlr_data_control_offer_v1_add_listener(offer, &kOffer, s);
}
// A null offer means the clipboard is empty. It still counts as an answer, so main stops waiting
// and exits with 1.
void on_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<State*>(data);
  s->got_selection = true;
  s->selection = offer;
  // The types are copied, since the next announced offer clears the pending list.
  if (offer != nullptr && offer == s->pending) s->types = s->pending_types;
}
void on_finished(void*, zwlr_data_control_device_v1*) {}
void on_primary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
// The entries must stand in the order of the protocol's events. The manager is bound at version 1,
// which has no primary selection event, so the last one just completes the table.
const zwlr_data_control_device_v1_listener kDevice = {on_data_offer, on_selection, on_finished, on_primary};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return 3;
  State s;
  wl_registry_add_listener(wl_display_get_registry(display), &kRegistry, &s);
  // The globals arrive during this round trip, so the manager and the seat can be checked right
  // after it.
  wl_display_roundtrip(display);
  if (s.manager == nullptr || s.seat == nullptr) return 4;
  zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(s.manager, s.seat);
  zwlr_data_control_device_v1_add_listener(device, &kDevice, &s);
  // Ends at the first selection event, or when the round trip returns -1 because the connection
  // failed.
  while (!s.got_selection && wl_display_roundtrip(display) >= 0) {
  }
  wl_display_roundtrip(display);
  if (s.selection == nullptr) return 1;
  if (std::strcmp(argv[1], "types") == 0) {
    for (const std::string& t : s.types) std::printf("%s\n", t.c_str());
    return 0;
  }
  if (std::strcmp(argv[1], "get") != 0 || argc < 3) return 2;
  int fds[2];
  if (pipe(fds) != 0) return 5;
  // The owner of the clipboard writes the bytes into the pipe. The request must be flushed first,
  // or it would stay in the local buffer while the read below waits. The write end is then closed
  // here, because the read sees end of file only when no copy of it remains open.
  zwlr_data_control_offer_v1_receive(s.selection, argv[2], fds[1]);
  wl_display_flush(display);
  close(fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) fwrite(buffer, 1, static_cast<size_t>(n), stdout);
  return 0;
}
