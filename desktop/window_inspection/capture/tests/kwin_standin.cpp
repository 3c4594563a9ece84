// A stand-in for KWin's scripting service on a test session bus: it owns org.kde.KWin, loads script
// files (/Scripting loadScript, unloadScript) and runs them (/Scripting/ScriptN run) under node with a
// small `workspace` read from a JSON file and a `callDBus` whose calls it then makes itself, as the
// owner of org.kde.KWin, so the scripts really call the program back.
//
// Usage: kwin_standin <workspace.json> <events.log> [--load-result N] [--forge-first] [--forge-only]
// Every load, run and unload is appended to the events log, one line each.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gio/gio.h>

namespace {

std::string workspace_file;
std::string events_file;
int load_result = 0;  // 0: number the scripts from 1
bool forge_first = false;
bool forge_only = false;
std::map<int, std::string> scripts;
int next_id = 1;
GDBusConnection* bus = nullptr;
GDBusConnection* stranger = nullptr;  // a second connection that does not own org.kde.KWin

void event(const std::string& line) { std::ofstream(events_file, std::ios::app) << line << "\n"; }

const char* const kPrelude = R"js(
const fs = require("fs");
const ws = JSON.parse(fs.readFileSync(process.env.KWIN_WORKSPACE, "utf8"));
globalThis.workspace = {activeWindow: ws.activeWindow || null, cursorPos: ws.cursorPos || null,
                        windowList: () => ws.windows || []};
globalThis.callDBus = (dest, path, iface, method, ...args) =>
  process.stdout.write(JSON.stringify({dest, path, iface, method, args}) + "\n");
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

// Node is started at load and waits for a line on its standard input before it evaluates the
// script, so its start-up does not eat into the runner's 350 ms wait for the answer.
std::map<int, GSubprocess*> started;

void start_script(int id, const std::string& text) {
  const std::string file = std::string(g_get_tmp_dir()) + "/kwin-standin-" + std::to_string(id) + ".js";
  std::string high;  // UTF-8 bytes stay as they are
  for (int c = 0x80; c <= 0xff; ++c) high.push_back(static_cast<char>(c));
  gchar* quoted = g_strescape(text.c_str(), high.c_str());
  std::ofstream(file)
      << kPrelude << "const script = \"" << quoted
      << "\";\nprocess.stdin.once(\"data\", () => { (0, eval)(script); process.stdin.pause(); });\n";
  g_free(quoted);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
  g_subprocess_launcher_setenv(launcher, "KWIN_WORKSPACE", workspace_file.c_str(), TRUE);
  GSubprocess* node = g_subprocess_launcher_spawn(launcher, nullptr, "node", file.c_str(), nullptr);
  g_object_unref(launcher);
  if (node) started[id] = node;
}

void run_script(int id) {
  auto it = started.find(id);
  if (it == started.end()) return;
  GSubprocess* node = it->second;
  started.erase(it);
  g_subprocess_communicate_utf8_async(node, "go\n", nullptr, on_node_done, nullptr);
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
      start_script(id, text.str());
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
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.KWin", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  guint32 code = 0;
  if (owned) g_variant_get(owned, "(u)", &code);
  if (code != 1) return 1;
  event("ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
