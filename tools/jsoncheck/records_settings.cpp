// jsoncheck-needs: vandrelle_core_settings
// The main settings record and the desktop program's views of the same file.
#include "core/settings/config.hpp"
#include "core/settings/desktop_config.hpp"
#include "tools/jsoncheck/registry.hpp"

namespace vandrelle::settings::desktop {

// Found by argument-dependent lookup from the record registry.
void write_json(json::Writer& w, const Config& v);
// Both overloads stay in the namespace of the types they write, as the lookup searches there.
// Moved into the unnamed namespace below, they would no longer be found. They have external
// linkage, so a second definition in another linked file would clash.
void write_json(json::Writer& w, const NativeLogConfig& v);

// The desktop program never writes its view; the tool shows it in the main record's layout,
// with the view's 16 keys in its own order.
void write_json(json::Writer& w, const Config& v) {
  // Keys appear in the order of these calls. A field added to the view needs a line here too,
  // otherwise it is read but never shown, with no error to reveal it.
  w.begin_object();
  w.member("server_name", v.server_name);
  w.member("username", v.username);
  w.member("password", v.password);
  w.member("last_password_change", v.last_password_change);
  w.member("port_https", v.port_https);
  w.member("port_http", v.port_http);
  w.member("drive_list", v.drive_list);
  w.member("hot_keys", v.hot_keys);
  w.member("open_link_after_boot", v.open_link_after_boot);
  w.member("max_batch", v.max_batch);
  w.member("hide_desktop_window_on_startup", v.hide_desktop_window_on_startup);
  // The same key that NativeLogConfig writes as its only one, so the switch can be compared
  // between the two views.
  w.member("native_log_enabled", v.native_log_enabled);
  w.member("instance_policy", v.instance_policy);
  w.member("boot_root_autostart_enabled", v.boot_root_autostart_enabled);
  w.member("desktop_window_low_memory_when_visible", v.desktop_window_low_memory_when_visible);
  w.member("desktop_window_suspend_when_hidden", v.desktop_window_suspend_when_hidden);
  w.end_object();
}

void write_json(json::Writer& w, const NativeLogConfig& v) {
  w.begin_object();
  w.member("native_log_enabled", v.native_log_enabled);
  w.end_object();
}

}  // namespace vandrelle::settings::desktop

namespace {

using vandrelle::settings::Config;
using vandrelle::settings::HotKeyItem;
using vandrelle::settings::InstancePolicy;
namespace desktop = vandrelle::settings::desktop;

// Config here is the main record, brought in by the using-declaration above. The desktop view has
// the same short name and must be written desktop::Config, or the wrong record is checked without
// a compile error.
const jsoncheck::Registrar kConfig("config", "main settings record (config/config.json)",
                                   jsoncheck::check_record<Config>);
// Takes one hot key object by itself, not the list that holds it.
const jsoncheck::Registrar kHotKeyItem("hot_key_item", "one global hot key",
                                       jsoncheck::check_record<HotKeyItem>);
const jsoncheck::Registrar kInstancePolicy("instance_policy", "instance policy flags",
                                           jsoncheck::check_record<InstancePolicy>);
// Feeding the same file to "config" and to this name shows how each of the two readers understands
// it.
const jsoncheck::Registrar kDesktopConfig("desktop_config",
                                          "desktop program's 16-key view of config/config.json",
                                          jsoncheck::check_record<desktop::Config>);
const jsoncheck::Registrar kNativeLogConfig("native_log_config", "desktop program's native-log switch",
                                            jsoncheck::check_record<desktop::NativeLogConfig>);

}  // namespace
