// inspect: a window's accessible tree from the shell.
//   inspect tree --pid PID [--title TITLE] [--depth N]   the window's nodes with roles, names and
//                                                        screen rectangles, indented by depth
//   inspect at --pid PID X Y [--title TITLE]             the component under a screen point
//   inspect active                                       the active window of another program
//   inspect capture --active [--out FILE]                the context capture of the active window:
//                                                        its record and back end, the picture in
//                                                        FILE (default capture.png)
// The window of PID is looked up for a few seconds, so a program that has just started is found.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <png.h>

#include "desktop/window_inspection/capture/background_capture.hpp"
#include "desktop/window_inspection/engine.hpp"
#include "desktop/window_inspection/scopes.hpp"

namespace wi = vandrelle::desktop::atspi;
using vandrelle::desktop::CapturedWindow;
using vandrelle::desktop::ScopeWindowContext;
using vandrelle::desktop::ScreenRect;

namespace {

// Returns the exit status as well as printing, so a caller in main can write return usage().
// Status 2 marks a wrong command line; a request that was understood but failed ends with 1.
int usage() {
  fmt::print(stderr,
             "usage: inspect tree --pid PID [--title TITLE] [--depth N]\n"
             "       inspect at --pid PID X Y [--title TITLE]\n"
             "       inspect active\n"
             "       inspect capture --active [--out FILE]\n");
  return 2;
}

// An absent rectangle gets its own text, so it can't be mistaken for an empty one at the origin. A
// rectangle at 10,20 that is 300 wide and 200 high prints as [10,20 300x200].
std::string rect_text(const std::optional<ScreenRect>& r) {
  if (!r) return "[no bounds]";
  return fmt::format("[{},{} {}x{}]", r->x, r->y, r->width, r->height);
}

// Polls until the window can be resolved or five seconds have passed. The error handed back is the
// one from the last attempt, so the caller reports why the window was still not found at the end.
std::expected<ScopeWindowContext, vandrelle::desktop::DesktopError> connect(std::uint64_t pid,
                                                                            const std::string& title) {
  CapturedWindow window{title, std::nullopt, pid, {}, true};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    auto ctx = vandrelle::desktop::build_scope_window_context(window);
    // The deadline is tested after an attempt, so at least one is made and a window that already
    // exists is returned without a sleep. An attempt that starts just before the deadline still
    // runs to its end, so the total wait can exceed five seconds.
    if (ctx || std::chrono::steady_clock::now() >= until) return ctx;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Prints a node before its children, depth first. The budget is passed by reference and shared by
// the whole recursion, so it limits the nodes of the entire tree, while max_depth limits each
// branch by itself.
void print_tree(const ScopeWindowContext& ctx, const vandrelle::desktop::AccessibleRef& ref, int depth,
                int max_depth, int& budget) {
  // The old value is compared, so a budget of 1 still admits one node and the next call returns at
  // once. The count drops before the node is read, so an unreadable node uses up budget too.
  if (budget-- <= 0) return;
  auto node = wi::scope_request<wi::ScopeNode>(
      [&](wi::Loop& loop) { return wi::read_scope_node(loop, *ctx.connection, ctx.origin, ref, true); });
  std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  // A node that can't be read costs only its own subtree: the line keeps its place in the
  // indentation and the caller goes on with the next sibling.
  if (!node) {
    fmt::print("{}(unreadable: {})\n", indent, node.error());
    return;
  }
  fmt::print("{}{} \"{}\" {}{}\n", indent, node->element.role, node->element.name,
             rect_text(node->element.bounds), node->children_truncated ? " (children cut at 5000)" : "");
  // Tested after the node is printed, so the window itself always gets a line when the budget
  // allows: --depth 0 shows it alone, --depth 1 adds its direct children.
  if (depth >= max_depth) return;
  for (const auto& child : node->children) print_tree(ctx, child, depth + 1, max_depth, budget);
}

// The capture a context-search press would take now, printed, with its picture written as PNG.
int capture_active(const std::string& out) {
  auto capture = vandrelle::desktop::capture::capture_context_in_background(
      std::chrono::steady_clock::now() + std::chrono::seconds(20), nullptr);
  // No capture at all is a failure, unlike a capture without a picture, which is handled further
  // down.
  if (!capture) {
    fmt::print(stderr, "no active window was captured\n");
    return 1;
  }
  fmt::print("backend {}\npid {}\ntitle \"{}\"\nwindow_id {}\nbounds {}\nclient_area {}\n", capture->backend,
             capture->pid, capture->title, capture->window_id.value_or("none"), rect_text(capture->bounds),
             capture->client_area);
  if (capture->pointer) fmt::print("pointer {},{}\n", capture->pointer->x, capture->pointer->y);
  // The picture carries its own error, separate from the record's. The record has been printed by
  // now, so a missing picture is reported on standard output and the status stays 0; no file is
  // written.
  if (!capture->image) {
    fmt::print("picture unavailable: {}\n", capture->image.error());
    return 0;
  }
  // libpng's simplified interface needs the structure zeroed and its version set before the write
  // call, otherwise the call is refused.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = capture->image->width;
  image.height = capture->image->height;
  // Four bytes per pixel in the order red, green, blue, alpha. The buffer must hold width * height
  // * 4 bytes: a 100x50 picture takes 20000.
  image.format = PNG_FORMAT_RGBA;
  // The first 0 asks for no conversion to 8 bits, as the samples already are. The second is the
  // row stride, where 0 means rows packed without padding, so a row 100 pixels wide takes 400
  // bytes. The null pointer is the colour map, which RGBA doesn't use.
  if (!png_image_write_to_file(&image, out.c_str(), 0, capture->image->rgba.data(), 0, nullptr)) {
    fmt::print(stderr, "could not write {}: {}\n", out, image.message);
    return 1;
  }
  fmt::print("picture {} {}x{} showing {}\n", out, image.width, image.height,
             rect_text(capture->image_bounds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  std::uint64_t pid = 0;
  std::string title;
  int depth = 64;
  std::vector<std::string> rest;
  std::string out = "capture.png";
  // Options may come in any order after the command. One that needs a value but stands last falls
  // through to rest, so a trailing --pid leaves pid at 0 and leads to the usage text.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pid" && i + 1 < argc) {
      pid = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--title" && i + 1 < argc) {
      title = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--depth" && i + 1 < argc) {
      depth = std::atoi(argv[++i]);
    } else {
      // Holds the coordinates of "at" in the order given, and --active. A negative coordinate such
      // as -20 lands here too, because only the known option names are picked out.
      rest.push_back(a);
    }
  }
  // This command and "active" find their window without a process id, so both are handled before
  // pid is required.
  if (command == "capture" && rest.size() == 1 && rest[0] == "--active") return capture_active(out);
  if (command == "active") {
    auto found = wi::resolve_active_window_atspi(std::chrono::seconds(4));
    if (!found) {
      fmt::print(stderr, "{}\n", found.error());
      return 1;
    }
    fmt::print("pid {} \"{}\" {}\n", found->pid, found->title, rect_text(found->bounds));
    return 0;
  }
  // 0 stands for a pid that was not given; strtoull also yields 0 for text that doesn't start with
  // a number.
  if (pid == 0) return usage();
  auto ctx = connect(pid, title);
  if (!ctx) {
    fmt::print(stderr, "{}\n", ctx.error());
    return 1;
  }
  if (command == "tree") {
    // Bounds the run on a very wide tree, which the depth limit alone would not.
    int budget = 20000;
    print_tree(*ctx, ctx->window, 0, depth, budget);
    return 0;
  }
  if (command == "at" && rest.size() == 2) {
    auto x = static_cast<std::int32_t>(std::strtol(rest[0].c_str(), nullptr, 10));
    auto y = static_cast<std::int32_t>(std::strtol(rest[1].c_str(), nullptr, 10));
    // Works in two steps: the point is resolved to a reference, then the reference is read for
    // role, name and bounds. Either step can fail with its own error.
    auto at = wi::find_pointer_element(*ctx, x, y);
    if (!at) {
      fmt::print(stderr, "{}\n", at.error());
      return 1;
    }
    auto e = vandrelle::desktop::atspi::read_scope_element(*ctx, *at);
    if (!e) {
      fmt::print(stderr, "{}\n", e.error());
      return 1;
    }
    fmt::print("{} \"{}\" {}\n", e->role, e->name, rect_text(e->bounds));
    return 0;
  }
  // Reached by an unknown command, or by "at" without exactly two coordinates, after the window
  // has been found.
  return usage();
}
