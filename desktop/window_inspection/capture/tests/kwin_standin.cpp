// A stand-in for KWin's scripting service on a test session bus: it owns org.kde.KWin, loads script
// files (/Scripting loadScript, unloadScript) and runs them (/Scripting/ScriptN run) under node with a
// small `workspace` read from a JSON file and a `callDBus` whose calls it then makes itself, as the
// owner of org.kde.KWin, so the scripts really call the program back.
//
// With --screenshot W H STRIDE FORMAT it also serves /org/kde/KWin/ScreenShot2 (Version 4,
// CaptureActiveWindow writing W × H pixels with the stride into the passed descriptor: opaque red
// left half, blue right half, alpha 128 in the last row) and /KWin getWindowInfo of the active window;
// --slow-screenshot makes CaptureActiveWindow answer after 3 s.
//
// Usage: kwin_standin <workspace.json> <events.log> [--load-result N] [--forge-first] [--forge-only]
// Every load, run and unload is appended to the events log, one line each.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace {

std::string workspace_file;
std::string events_file;
int load_result = 0;  // 0: number the scripts from 1
bool forge_first = false;
bool forge_only = false;
std::map<int, std::string> scripts;
bool screenshot = false;
bool slow_screenshot = false;
guint32 shot_width = 0, shot_height = 0, shot_stride = 0, shot_format = 0;
int next_id = 1;
GDBusConnection* bus = nullptr;
GDBusConnection* stranger = nullptr;  // a second connection that does not own org.kde.KWin

void event(const std::string& line) { std::ofstream(events_file, std::ios::app) << line << "\n"; }

// The program each node runs: it waits for one line, the script as a string literal, then sets up
// `workspace` from the file as it is at that moment and evaluates the script.
const char* const kRunner = R"js(
const fs = require("fs");
let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => {
  input += chunk;
  const end = input.indexOf("\n");
  if (end < 0) return;
  process.stdin.pause();
  const script = (0, eval)(input.slice(0, end));
  const ws = JSON.parse(fs.readFileSync(process.env.KWIN_WORKSPACE, "utf8"));
  globalThis.workspace = {activeWindow: ws.activeWindow || null, cursorPos: ws.cursorPos || null,
                          windowList: () => ws.windows || []};
  globalThis.callDBus = (dest, path, iface, method, ...args) =>
    process.stdout.write(JSON.stringify({dest, path, iface, method, args}) + "\n");
  (0, eval)(script);
});
)js";

// Makes the calls node printed, one JSON line each: {"dest","path","iface","method","args":[s]}.
void make_calls(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // A tiny reader for the one shape node prints; JsonGlib is not needed for it.
    auto field = [&](const std::string& key) -> std::string {
      const std::string marker = "\"" + key + "\":\"";
      auto at = line.find(marker);
      if (at == std::string::npos) return {};
      at += marker.size();
      std::string out;
      for (; at < line.size() && line[at] != '"'; ++at) out.push_back(line[at]);
      return out;
    };
    // The argument is a JSON string inside a JSON array: take it through GVariant's parser, which
    // reads JSON-like string escapes.
    const auto args_at = line.find("\"args\":[");
    if (args_at == std::string::npos) continue;
    std::string literal = line.substr(args_at + 8);
    literal = literal.substr(0, literal.rfind(']'));
    GVariant* text = g_variant_parse(G_VARIANT_TYPE_STRING, literal.c_str(), nullptr, nullptr, nullptr);
    if (!text) continue;
    const std::string dest = field("dest");
    auto send = [&](GDBusConnection* from, GVariant* argument) {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_sync(
          from, dest.c_str(), field("path").c_str(), field("iface").c_str(), field("method").c_str(),
          g_variant_new_tuple(&argument, 1), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
      if (reply) g_variant_unref(reply);
      event(std::string(from == bus ? "call" : "forged call") +
            (error ? " refused: " + std::string(error->message) : " ok"));
      if (error) g_error_free(error);
    };
    if (forge_first || forge_only) send(stranger, g_variant_new_string("{\"forged\":true}"));
    if (!forge_only) send(bus, g_variant_ref(text));
    g_variant_unref(text);
  }
}

void on_node_done(GObject* source, GAsyncResult* result, gpointer) {
  auto* process = G_SUBPROCESS(source);
  gchar* out = nullptr;
  g_subprocess_communicate_utf8_finish(process, result, &out, nullptr, nullptr);
  make_calls(out ? out : "");
  g_free(out);
  g_object_unref(process);
}

// Node takes a while to start, and far longer on a machine running many tests at once, while the
// runner waits only 350 ms for a script's answer. So a few node processes are started ahead and wait
// for their script (given as the program's text, with no file that a test's clean-up could remove
// first); a load takes one and starts its replacement.
constexpr std::size_t kSpareNodes = 2;
std::vector<GSubprocess*> spares;
std::map<int, GSubprocess*> started;

GSubprocess* spawn_node() {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
  g_subprocess_launcher_setenv(launcher, "KWIN_WORKSPACE", workspace_file.c_str(), TRUE);
  GSubprocess* node = g_subprocess_launcher_spawn(launcher, nullptr, "node", "-e", kRunner, nullptr);
  g_object_unref(launcher);
  return node;
}

void fill_spares() {
  while (spares.size() < kSpareNodes) {
    GSubprocess* node = spawn_node();
    if (!node) return;
    spares.push_back(node);
  }
}

void start_script(int id) {
  GSubprocess* node = nullptr;
  if (!spares.empty()) {
    node = spares.front();
    spares.erase(spares.begin());
  } else {
    node = spawn_node();
  }
  fill_spares();
  if (node) started[id] = node;
}

void run_script(int id) {
  auto it = started.find(id);
  if (it == started.end()) return;
  GSubprocess* node = it->second;
  started.erase(it);
  std::string high;  // UTF-8 bytes stay as they are
  for (int c = 0x80; c <= 0xff; ++c) high.push_back(static_cast<char>(c));
  gchar* quoted = g_strescape(scripts[id].c_str(), high.c_str());
  const std::string line = "\"" + std::string(quoted) + "\"\n";
  g_free(quoted);
  g_subprocess_communicate_utf8_async(node, line.c_str(), nullptr, on_node_done, nullptr);
}

void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (m == "loadScript") {
    const gchar* file = nullptr;
    const gchar* plugin = nullptr;
    g_variant_get(parameters, "(&s&s)", &file, &plugin);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const int id = load_result != 0 ? load_result : next_id++;
    if (id >= 0) {
      scripts[id] = text.str();
      start_script(id);
    }
    event("load " + std::string(plugin) + " id=" + std::to_string(id));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", id));
  } else if (m == "unloadScript") {
    const gchar* plugin = nullptr;
    g_variant_get(parameters, "(&s)", &plugin);
    event("unload " + std::string(plugin));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
  } else if (m == "run") {
    const int id = std::atoi(std::string(path).substr(std::string("/Scripting/Script").size()).c_str());
    event("run " + std::to_string(id));
    g_dbus_method_invocation_return_value(invocation, nullptr);
    run_script(id);
  } else {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "no");
  }
}

const char* const kScreenShot = R"xml(<node>
  <interface name="org.kde.KWin.ScreenShot2">
    <property name="Version" type="u" access="read"/>
    <method name="CaptureActiveWindow"><arg type="a{sv}" direction="in"/><arg type="h" direction="in"/>
      <arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.kde.KWin">
    <method name="getWindowInfo"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
</node>)xml";

// The active window of the workspace file as KWin's window information.
GVariant* window_info() {
  std::ifstream in(workspace_file);
  std::stringstream text;
  text << in.rdbuf();
  // The test writes the fields this needs on one line: "info": {"pid":…,"caption":"…","x":…,…}.
  const std::string all = text.str();
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  auto number = [&](const char* key) -> std::optional<double> {
    const std::string marker = std::string("\"info_") + key + "\":";
    auto at = all.find(marker);
    if (at == std::string::npos) return std::nullopt;
    return std::atof(all.c_str() + at + marker.size());
  };
  if (auto pid = number("pid"))
    g_variant_builder_add(&b, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(*pid)));
  for (const char* key : {"x", "y", "width", "height"})
    if (auto v = number(key)) g_variant_builder_add(&b, "{sv}", key, g_variant_new_double(*v));
  const std::string caption = "\"info_caption\":\"";
  if (auto at = all.find(caption); at != std::string::npos) {
    const auto end = all.find('"', at + caption.size());
    g_variant_builder_add(
        &b, "{sv}", "caption",
        g_variant_new_string(all.substr(at + caption.size(), end - at - caption.size()).c_str()));
  }
  return g_variant_builder_end(&b);
}

void on_screenshot_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (m == "getWindowInfo") {
    event("getWindowInfo");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{sv})", window_info()));
    return;
  }
  gint32 handle = -1;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(@a{sv}h)", &options, &handle);
  g_variant_unref(options);
  GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
  const int fd = fds ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
  if (slow_screenshot) g_usleep(3 * G_USEC_PER_SEC);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(shot_stride) * shot_height, 0xee);
  for (guint32 r = 0; r < shot_height; ++r)
    for (guint32 c = 0; c < shot_width; ++c) {
      unsigned char* px = bytes.data() + r * shot_stride + c * 4;
      const bool left = c < shot_width / 2;
      const unsigned char alpha = r + 1 == shot_height ? 128 : 255;
      const unsigned char full = alpha;  // premultiplied when the alpha is below 255
      px[0] = left ? full : 0;
      px[1] = 0;
      px[2] = left ? 0 : full;
      px[3] = alpha;
    }
  for (std::size_t done = 0; fd >= 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  event("CaptureActiveWindow");
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "width", g_variant_new_uint32(shot_width));
  g_variant_builder_add(&b, "{sv}", "height", g_variant_new_uint32(shot_height));
  g_variant_builder_add(&b, "{sv}", "stride", g_variant_new_uint32(shot_stride));
  g_variant_builder_add(&b, "{sv}", "format", g_variant_new_uint32(shot_format));
  g_variant_builder_add(&b, "{sv}", "scale", g_variant_new_double(1.0));
  g_variant_builder_add(&b, "{sv}", "windowId", g_variant_new_string("{shot-1}"));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{sv})", g_variant_builder_end(&b)));
}

GVariant* screenshot_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GError**, gpointer) {
  return g_variant_new_uint32(4);
}

const char* const kScripting = R"xml(<node>
  <interface name="org.kde.kwin.Scripting">
    <method name="loadScript"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="i" direction="out"/></method>
    <method name="unloadScript"><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
  <interface name="org.kde.kwin.Script"><method name="run"/></interface>
</node>)xml";

gchar** on_enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  gchar** names = g_new0(gchar*, scripts.size() + 1);
  std::size_t i = 0;
  for (const auto& [id, text] : scripts) names[i++] = g_strdup_printf("Script%d", id);
  return names;
}

// /Scripting itself serves the Scripting interface, its children the Script interface.
GDBusInterfaceInfo** on_introspect(GDBusConnection*, const gchar*, const gchar*, const gchar* child,
                                   gpointer) {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kScripting, nullptr);
  GDBusInterfaceInfo** out = g_new0(GDBusInterfaceInfo*, 2);
  out[0] = g_dbus_interface_info_ref(node->interfaces[child ? 1 : 0]);
  return out;
}

const GDBusInterfaceVTable* on_dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar*, gpointer*, gpointer) {
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  return &vtable;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  workspace_file = argv[1];
  events_file = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--load-result" && i + 1 < argc) load_result = std::atoi(argv[++i]);
    if (a == "--forge-first") forge_first = true;
    if (a == "--forge-only") forge_only = true;
    if (a == "--slow-screenshot") slow_screenshot = true;
    if (a == "--screenshot" && i + 4 < argc) {
      screenshot = true;
      shot_width = static_cast<guint32>(std::atoi(argv[++i]));
      shot_height = static_cast<guint32>(std::atoi(argv[++i]));
      shot_stride = static_cast<guint32>(std::atoi(argv[++i]));
      shot_format = static_cast<guint32>(std::atoi(argv[++i]));
    }
  }
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  stranger = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!bus || !stranger) return 1;
  static const GDBusSubtreeVTable subtree = {on_enumerate, on_introspect, on_dispatch, {}};
  g_dbus_connection_register_subtree(bus, "/Scripting", &subtree,
                                     G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES, nullptr, nullptr,
                                     nullptr);
  if (screenshot) {
    GDBusNodeInfo* shot = g_dbus_node_info_new_for_xml(kScreenShot, nullptr);
    static const GDBusInterfaceVTable shot_vtable = {on_screenshot_call, screenshot_property, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/kde/KWin/ScreenShot2", shot->interfaces[0], &shot_vtable,
                                      nullptr, nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/KWin", shot->interfaces[1], &shot_vtable, nullptr, nullptr,
                                      nullptr);
  }
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.KWin", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  guint32 code = 0;
  if (owned) g_variant_get(owned, "(u)", &code);
  if (code != 1) return 1;
  fill_spares();
  event("ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
