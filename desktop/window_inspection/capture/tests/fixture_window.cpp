// A plain X11 window for the capture tests: its title and size come from the command line, it
// carries _NET_WM_PID, and it paints its left half red and its right half blue until it is killed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>
#include <xcb/xcb.h>

namespace {

// Asks the server and waits for its answer, so each call costs a round trip. The 0 passed as
// only_if_exists makes the server create a missing atom. A failed request gives 0, the value for
// no atom.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : 0;
  // The reply belongs to the caller, and free accepts null, so the failed case needs no branch.
  std::free(reply);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  // Title, width and height are required; a fifth word, "nopid", is optional.
  if (argc < 4) return 2;
  const std::string title = argv[1];
  const auto width = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto height = static_cast<std::uint16_t>(std::atoi(argv[3]));
  int preferred = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &preferred);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  // The values must stand in the order of the mask bits, lowest first: back pixel, then event
  // mask.
  const std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 50, 50, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                    values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  // With "nopid" the window carries no process id, as some real windows do.
  if (argc < 5 || std::string(argv[4]) != "nopid")
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
  const xcb_gcontext_t red = xcb_generate_id(c);
  const xcb_gcontext_t blue = xcb_generate_id(c);
  const std::uint32_t red_value = 0xff0000;  // a 24-bit TrueColor visual
  const std::uint32_t blue_value = 0x0000ff;
  xcb_create_gc(c, red, window, XCB_GC_FOREGROUND, &red_value);
  xcb_create_gc(c, blue, window, XCB_GC_FOREGROUND, &blue_value);
  xcb_map_window(c, window);
  // Requests wait in a buffer and xcb_wait_for_event does not flush it, so without this the window
  // might never appear.
  xcb_flush(c);
  // A null event means that the connection broke, which ends the loop.
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    // The top bit marks events sent by another client; masking it off lets those repaint too.
    if ((event->response_type & 0x7f) == XCB_EXPOSE) {
      // For an odd width the right half takes the extra column: width 5 gives 2 red columns and 3
      // blue ones starting at x = 2.
      const xcb_rectangle_t left{0, 0, static_cast<std::uint16_t>(width / 2), height};
      const xcb_rectangle_t right{static_cast<std::int16_t>(width / 2), 0,
                                  static_cast<std::uint16_t>(width - width / 2), height};
      xcb_poly_fill_rectangle(c, window, red, 1, &left);
      xcb_poly_fill_rectangle(c, window, blue, 1, &right);
      xcb_flush(c);
    }
    std::free(event);
  }
  xcb_disconnect(c);
  return 0;
}
