// Vandrelle Dialog Window Bridge: serves org.vandrelle.WindowBridge on the session bus for the
// Vandrelle desktop program (window location, activation, on-screen highlight, screenshots of the
// focused window, global shortcuts). Only the installed Vandrelle program may call it: every call
// checks that the sender's process runs that program.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';
import St from 'gi://St';
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import { Extension } from 'resource:///org/gnome/shell/extensions/extension.js';

// Replaced by the program with its own path when it writes this file.
const PROGRAM = '__VANDRELLE_PROGRAM__';

const IFACE = `<node><interface name="org.vandrelle.WindowBridge">
<method name="CapturePointerContext"><arg type="s" direction="out"/></method>
<method name="CaptureActiveWindow"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
<method name="LocateWindow"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
<method name="Highlight"><arg type="(iiii)" direction="in"/><arg type="u" direction="in"/><arg type="b" direction="out"/></method>
<method name="Activate"><arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="b" direction="out"/></method>
<method name="BindShortcuts"><arg type="a(ss)" direction="in"/><arg type="as" direction="out"/></method>
<signal name="ShortcutActivated"><arg type="s"/></signal>
</interface></node>`;

function rect(r) {
  return { x: r.x, y: r.y, width: r.width, height: r.height };
}

function focusedWindow() {
  return global.display.get_focus_window();
}

function callerPid(sender) {
  const reply = Gio.DBus.session.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
    'GetConnectionUnixProcessID', new GLib.Variant('(s)', [sender]), new GLib.VariantType('(u)'),
    Gio.DBusCallFlags.NONE, 1000, null);
  return reply.deepUnpack()[0];
}

// The sender must run the installed program (its /proc entry names that executable).
function callerIsProgram(sender) {
  try {
    const pid = callerPid(sender);
    const exe = GLib.file_read_link(`/proc/${pid}/exe`);
    return exe === PROGRAM ? pid : 0;
  } catch (e) {
    return 0;
  }
}

// A capture path must lie directly inside a folder of the caller's user with mode 0700.
function privateCapturePath(path, pid) {
  if (!path.startsWith('/') || path.includes('/../') || path.endsWith('/..')) return false;
  const folder = Gio.File.new_for_path(GLib.path_get_dirname(path));
  const info = folder.query_info('unix::mode,unix::uid,standard::type', Gio.FileQueryInfoFlags.NOFOLLOW_SYMLINKS, null);
  const owner = Gio.File.new_for_path(`/proc/${pid}`).query_info('unix::uid', Gio.FileQueryInfoFlags.NONE, null);
  return info.get_file_type() === Gio.FileType.DIRECTORY && (info.get_attribute_uint32('unix::mode') & 0o777) === 0o700 &&
    info.get_attribute_uint32('unix::uid') === owner.get_attribute_uint32('unix::uid') &&
    !Gio.File.new_for_path(path).query_exists(null);
}

export default class VandrelleBridge extends Extension {
  enable() {
    this._frame = null;
    this._frameTimeout = 0;
    this._grabs = new Map(); // action -> { id, client }
    this._clientWatch = 0;
    this._impl = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
    this._impl.export(Gio.DBus.session, '/org/vandrelle/WindowBridge');
    this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, 'org.vandrelle.WindowBridge',
      Gio.BusNameOwnerFlags.NONE, null, null);
    this._accelId = global.display.connect('accelerator-activated', (display, action) => {
      const grab = this._grabs.get(action);
      // Only the client that bound the shortcut hears it.
      if (grab) Gio.DBus.session.emit_signal(grab.client, '/org/vandrelle/WindowBridge', 'org.vandrelle.WindowBridge',
        'ShortcutActivated', new GLib.Variant('(s)', [grab.id]));
    });
  }

  disable() {
    this._clearFrame();
    this._releaseGrabs();
    global.display.disconnect(this._accelId);
    Gio.bus_unown_name(this._nameId);
    this._impl.unexport();
    this._impl = null;
  }

  _check(invocation) {
    const pid = callerIsProgram(invocation.get_sender());
    if (!pid) invocation.return_dbus_error('org.vandrelle.WindowBridge.Error', 'caller is not the Vandrelle program');
    return pid;
  }

  CapturePointerContextAsync(params, invocation) {
    if (!this._check(invocation)) return;
    const win = focusedWindow();
    if (!win) return invocation.return_value(new GLib.Variant('(s)', ['{}']));
    const [x, y] = global.get_pointer();
    invocation.return_value(new GLib.Variant('(s)', [JSON.stringify({ version: 1, x: Math.round(x), y: Math.round(y),
      pid: win.get_pid(), title: win.get_title() ?? '', window_id: String(win.get_stable_sequence()),
      bounds: rect(win.get_frame_rect()) })]));
  }

  CaptureActiveWindowAsync([path], invocation) {
    const pid = this._check(invocation);
    if (!pid) return;
    const win = focusedWindow();
    if (!win || !path.startsWith('/')) return invocation.return_value(new GLib.Variant('(s)', ['{}']));
    try {
      if (!privateCapturePath(path, pid)) throw new Error('the capture path must be a new file in a private folder of the caller');
      const stream = Gio.File.new_for_path(path).create(Gio.FileCreateFlags.PRIVATE, null);
      const shooter = new Shell.Screenshot();
      shooter.screenshot_window(false, false, stream, (obj, result) => {
        try {
          obj.screenshot_window_finish(result);
          stream.close(null);
          invocation.return_value(new GLib.Variant('(s)', [JSON.stringify({ version: 1, pid: win.get_pid(),
            title: win.get_title() ?? '', window_id: String(win.get_stable_sequence()),
            bounds: rect(win.get_frame_rect()), client_bounds: rect(win.get_frame_rect()),
            buffer_bounds: rect(win.get_buffer_rect()) })]));
        } catch (e) {
          invocation.return_dbus_error('org.vandrelle.WindowBridge.Error', String(e.message ?? e));
        }
      });
    } catch (e) {
      invocation.return_dbus_error('org.vandrelle.WindowBridge.Error', String(e.message ?? e));
    }
  }

  LocateWindowAsync([id, pid, title], invocation) {
    if (!this._check(invocation)) return;
    const found = global.get_window_actors().map((a) => a.meta_window).filter((w) => w.get_pid() === pid &&
      (id ? String(w.get_stable_sequence()) === id : w.get_title() === title) && w.showing_on_its_workspace());
    const reply = found.length === 1 ? JSON.stringify({ bounds: rect(found[0].get_frame_rect()),
      client_bounds: rect(found[0].get_frame_rect()), buffer_bounds: rect(found[0].get_buffer_rect()),
      title: found[0].get_title() ?? '' }) : '{}';
    invocation.return_value(new GLib.Variant('(s)', [reply]));
  }

  HighlightAsync([[x, y, width, height], duration], invocation) {
    if (!this._check(invocation)) return;
    if (width <= 0 || height <= 0) return invocation.return_value(new GLib.Variant('(b)', [false]));
    this._clearFrame();
    this._frame = new St.Widget({ style: 'border: 3px solid #ff7a00; border-radius: 2px;', x, y, width, height,
      reactive: false });
    Main.layoutManager.uiGroup.add_child(this._frame);
    const ms = Math.min(10000, Math.max(200, duration));
    this._frameTimeout = GLib.timeout_add(GLib.PRIORITY_DEFAULT, ms, () => {
      this._frameTimeout = 0;
      this._clearFrame();
      return GLib.SOURCE_REMOVE;
    });
    invocation.return_value(new GLib.Variant('(b)', [true]));
  }

  ActivateAsync([pid, title], invocation) {
    if (!this._check(invocation)) return;
    const found = global.get_window_actors().map((a) => a.meta_window).filter((w) => w.get_pid() === pid &&
      w.get_title() === title);
    if (found.length === 1) {
      if (found[0].minimized) found[0].unminimize();
      Main.activateWindow(found[0]);
    }
    invocation.return_value(new GLib.Variant('(b)', [found.length === 1]));
  }

  BindShortcutsAsync([pairs], invocation) {
    if (!this._check(invocation)) return;
    const client = invocation.get_sender();
    this._releaseGrabs();
    const bound = [];
    for (const [id, accelerator] of pairs) {
      const action = global.display.grab_accelerator(accelerator, Meta.KeyBindingFlags.NONE);
      if (action === Meta.KeyBindingAction.NONE) continue;
      Main.wm.allowKeybinding(Meta.external_binding_name_for_action(action), Shell.ActionMode.ALL);
      this._grabs.set(action, { id, client });
      bound.push(id);
    }
    // The grabs belong to the binding client and end with it.
    this._clientWatch = Gio.bus_watch_name_on_connection(Gio.DBus.session, client, Gio.BusNameWatcherFlags.NONE,
      null, () => this._releaseGrabs());
    invocation.return_value(new GLib.Variant('(as)', [bound]));
  }

  _releaseGrabs() {
    for (const action of this._grabs.keys()) global.display.ungrab_accelerator(action);
    this._grabs.clear();
    if (this._clientWatch) Gio.bus_unwatch_name(this._clientWatch);
    this._clientWatch = 0;
  }

  _clearFrame() {
    if (this._frameTimeout) GLib.source_remove(this._frameTimeout);
    this._frameTimeout = 0;
    this._frame?.destroy();
    this._frame = null;
  }
}
