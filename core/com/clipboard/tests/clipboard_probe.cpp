// A small X11 clipboard client of our own for the tests: reads one target of the CLIPBOARD
// selection, or owns the selection and serves one target from a file.
//   clipboard_probe get TARGET          prints the target's bytes (exit 1 when refused)
//   clipboard_probe serve TARGET FILE   owns CLIPBOARD, prints "ready", serves until killed
//   clipboard_probe silent              owns CLIPBOARD, prints "ready", never answers a request
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <xcb/xcb.h>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 2;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t clipboard = atom(c, "CLIPBOARD");
  const xcb_atom_t target = argc > 2 ? atom(c, argv[2]) : XCB_NONE;
  const xcb_atom_t property = atom(c, "VANDRELLE_PROBE");
  const xcb_atom_t targets = atom(c, "TARGETS");
  const std::string mode = argv[1];

  if (mode == "silent") {
    // Takes every request off the queue and lets it go unanswered, as a hung program would.
    xcb_set_selection_owner(c, w, clipboard, XCB_CURRENT_TIME);
    xcb_flush(c);
    std::printf("ready\n");
    std::fflush(stdout);
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) std::free(e);
    return 0;
  }
  if (mode == "get" && argc == 3) {
    xcb_convert_selection(c, w, clipboard, target, property, XCB_CURRENT_TIME);
    xcb_flush(c);
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
      if ((e->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
        const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        if (n->property == XCB_NONE) return 1;
        xcb_get_property_reply_t* p = xcb_get_property_reply(
            c, xcb_get_property(c, 1, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), nullptr);
        if (p == nullptr) return 1;
        const int bytes = xcb_get_property_value_length(p);
        std::fwrite(xcb_get_property_value(p), 1, static_cast<std::size_t>(bytes), stdout);
        return 0;
      }
      std::free(e);
    }
    return 1;
  }
  if (mode == "serve" && argc == 4) {
    std::ifstream in(argv[3], std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    xcb_set_selection_owner(c, w, clipboard, XCB_CURRENT_TIME);
    xcb_flush(c);
    std::printf("ready\n");
    std::fflush(stdout);
    while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
      if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        const auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = r->time;
        n.requestor = r->requestor;
        n.selection = r->selection;
        n.target = r->target;
        n.property = r->property;
        if (r->target == targets) {
          const xcb_atom_t list[] = {targets, target};
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, XCB_ATOM_ATOM, 32, 2,
                              list);
        } else if (r->target == target) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, target, 8,
                              static_cast<std::uint32_t>(data.size()), data.data());
        } else {
          n.property = XCB_NONE;
        }
        xcb_send_event(c, 0, r->requestor, 0, reinterpret_cast<const char*>(&n));
        xcb_flush(c);
      }
      std::free(e);
    }
    return 0;
  }
  return 2;
}
