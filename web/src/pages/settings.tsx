// The settings page: an index of its sections, one box for the account password that every
// guarded change takes, and the sections themselves: the stored main settings (changes take effect
// after a restart, which the page offers), the password change, start at login, backup and
// restore, the share, updates, the chat models, remote servers, folder sync, the audio and visual
// indexes, and the hot keys. A new section is one entry in SECTIONS.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { AccountPasswordBox, AccountPasswordProvider, useAccountPassword } from '../components/account_password';
import { DriveListEditor, driveLines } from '../components/drive_list_editor';
import { HotkeyEditor } from '../components/hotkey_editor';
import { HotkeysPanel } from '../components/hotkeys_panel';
import { Notice } from '../components/notice';
import { StartAtLoginPanel } from '../components/start_at_login';
import { UpdatePanel } from '../components/update_panel';
import { api } from '../lib/api';
import { relaunchDesktopProgram } from '../lib/desktop';
import { clearToken, getUser, setToken } from '../lib/session';
import type { ConfigReply, ConfigUpdate } from '../lib/types';
import { BackupPanel } from './backup_panel';
import { SharePanel } from './share_panel';
import { SyncPanel } from './sync_panel';
import { LlmSettingsPanel } from './llm_settings_panel';
import { RemoteServersPanel } from './remote_servers_panel';
import { AudioIndexPanel } from './audio_index_panel';
import { VisualIndexPanel } from './visual_index_panel';

// Start at login has a panel of its own (it installs files, not only a setting).
type Flags = 'open_link_after_boot' | 'hide_console_on_startup' | 'hide_desktop_window_on_startup' | 'allow_multi_vandrelle' | 'allow_multi_native' | 'gpu_enabled';

const FLAGS: [Flags, string][] = [
  ['open_link_after_boot', 'Open the page in a browser after the computer starts'],
  ['hide_console_on_startup', 'Hide the console on start'],
  ['hide_desktop_window_on_startup', 'Hide the desktop window on start'],
  ['allow_multi_vandrelle', 'Allow several instances of the program'],
  ['allow_multi_native', 'Allow several native helpers'],
  ['gpu_enabled', 'Use the GPU for image features'],
];

const optionalNumber = (text: string): number | null => (text.trim() === '' ? null : Math.max(0, Math.floor(Number(text))));

// What the sections get from the page: the settings as read, and a way to offer the restart.
interface SectionContext {
  config: ConfigReply | null;
  setConfig: (change: (c: ConfigReply) => ConfigReply) => void;
  drives: string;
  setDrives: (text: string) => void;
  offerRestart: () => void;
}

interface Section {
  id: string;
  title: string;
  render: (c: SectionContext) => ComponentChildren;
}

const SECTIONS: Section[] = [
  { id: 'general', title: 'General', render: (c) => <MainSettings {...c} /> },
  { id: 'password', title: 'Password', render: (c) => <PasswordForm onChanged={c.offerRestart} /> },
  { id: 'start-at-login', title: 'Start at login', render: () => <StartAtLoginPanel /> },
  { id: 'backup', title: 'Backup and restore', render: (c) => <BackupPanel onRestartNeeded={c.offerRestart} /> },
  { id: 'share', title: 'WebDAV share', render: (c) => <SharePanel onRestartNeeded={c.offerRestart} /> },
  { id: 'update', title: 'Update', render: () => <UpdatePanel /> },
  { id: 'language-models', title: 'Language models', render: () => <LlmSettingsPanel /> },
  { id: 'remote-servers', title: 'Remote servers', render: () => <RemoteServersPanel /> },
  { id: 'folder-sync', title: 'Folder sync', render: () => <SyncPanel /> },
  { id: 'audio-index', title: 'Audio index', render: () => <AudioIndexPanel /> },
  { id: 'visual-index', title: 'Visual index', render: () => <VisualIndexPanel /> },
  { id: 'hot-keys', title: 'Hot keys', render: (c) => (c.config ? <HotkeysPanel rows={c.config.hot_keys} /> : null) },
];

export function SettingsPage() {
  return (
    <AccountPasswordProvider>
      <SettingsSections />
    </AccountPasswordProvider>
  );
}

function SettingsSections() {
  const [config, setConfigState] = useState<ConfigReply | null>(null);
  const [drives, setDrives] = useState('');
  const [error, setError] = useState('');
  const [restartOffered, setRestartOffered] = useState(false);
  const [restarting, setRestarting] = useState(false);

  useEffect(() => {
    api.getConfig().then(
      (c) => {
        setConfigState(c);
        setDrives((c.drive_list ?? []).join('\n'));
      },
      (e: Error) => setError(e.message),
    );
  }, []);
  useScrollToSection();

  const restart = async () => {
    setError('');
    setRestarting(true);
    try {
      await api.relaunch();
      // Inside the desktop program the program restarts with the daemon (the page is reloaded).
      await relaunchDesktopProgram();
    } catch (e) {
      setRestarting(false);
      setError((e as Error).message);
      return;
    }
    // The daemon answers first and restarts a moment later: wait until it is gone and back.
    const deadline = Date.now() + 60_000;
    let sawDown = false;
    while (Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 300));
      try {
        await api.version();
        if (sawDown) break;
      } catch {
        sawDown = true;
      }
    }
    // A restart after a password change refuses the old token; a fresh login is needed anyway.
    clearToken();
    location.assign('/search');
  };

  const context: SectionContext = {
    config,
    setConfig: (change) => setConfigState((c) => (c ? change(c) : c)),
    drives,
    setDrives,
    offerRestart: () => setRestartOffered(true),
  };
  return (
    <div class="settings">
      <h1>Settings</h1>
      <nav class="settings-index" aria-label="Settings sections">
        <ul>
          {SECTIONS.map((s) => (
            <li>
              <a href={`#${s.id}`}>{s.title}</a>
            </li>
          ))}
        </ul>
      </nav>
      <div class="settings-body">
        <AccountPasswordBox />
        <Notice error={error} />
        {SECTIONS.map((s) => (
          <div class="settings-section" id={s.id} data-section={s.id}>
            {s.render(context)}
          </div>
        ))}
        {/* Kept at the bottom of the window once offered: a save far down or up the page is
            followed by the restart wherever the page is scrolled. */}
        {restartOffered && (
          <p class="restart-offer">
            <span>Saved changes take effect when the server restarts.</span>
            <button onClick={restart} disabled={restarting}>
              {restarting ? 'Restarting…' : 'Restart the server now'}
            </button>
            {restarting && <span class="progress" role="progressbar" aria-label="Restarting" />}
          </p>
        )}
      </div>
    </div>
  );
}

// A link from another page names a section ("/settings#visual-index"). The sections above it fill
// in as their settings arrive, pushing it down, so it is brought into view again each time the page
// grows, for the first seconds or until the person scrolls or types.
function useScrollToSection(): void {
  useEffect(() => {
    const id = decodeURIComponent(location.hash.slice(1));
    const target = id ? document.getElementById(id) : null;
    if (!target) return;
    const show = () => target.scrollIntoView({ block: 'start' });
    show();
    const observer = new ResizeObserver(show);
    observer.observe(document.querySelector('.settings-body') ?? document.body);
    const stop = () => {
      observer.disconnect();
      window.clearTimeout(timer);
      for (const type of ['wheel', 'keydown', 'touchstart', 'mousedown']) window.removeEventListener(type, stop);
    };
    const timer = window.setTimeout(stop, 3000);
    for (const type of ['wheel', 'keydown', 'touchstart', 'mousedown']) window.addEventListener(type, stop, { once: true });
    return stop;
  }, []);
}

function MainSettings({ config, setConfig, drives, setDrives, offerRestart }: SectionContext) {
  const password = useAccountPassword();
  const [message, setMessage] = useState('');
  const [error, setError] = useState('');
  if (!config) return null;
  const set = <K extends keyof ConfigReply>(key: K, value: ConfigReply[K]) => setConfig((c) => ({ ...c, [key]: value }));

  const save = async (event: Event) => {
    event.preventDefault();
    setError('');
    setMessage('');
    const current = password.take(setError);
    if (current === null) return;
    // Start at login is switched by its own panel, which stores that flag itself.
    const { has_saved_system_password: _kept, boot_root_autostart_enabled: _boot, ...rest } = config;
    const list = driveLines(drives);
    // hot_keys go back as they came: an absent member would clear them.
    const update: ConfigUpdate = { ...rest, drive_list: list.length > 0 ? list : null, current_password: current };
    try {
      await api.updateConfig(update);
      setMessage('Settings saved. They take effect when the server restarts.');
      offerRestart();
    } catch (e) {
      setError((e as Error).message);
    }
  };

  return (
    <form class="settings-form" onSubmit={save} aria-label="General settings">
      <h2 class="wide">General</h2>
      <label>
        Server name
        <input name="server_name" value={config.server_name} onInput={(e) => set('server_name', e.currentTarget.value)} />
      </label>
      <label>
        HTTP port
        <input name="port_http" type="number" min={0} max={65535} value={config.port_http} onInput={(e) => set('port_http', Number(e.currentTarget.value))} />
      </label>
      <label>
        HTTPS port
        <input name="port_https" type="number" min={0} max={65535} value={config.port_https} onInput={(e) => set('port_https', Number(e.currentTarget.value))} />
      </label>
      <DriveListEditor value={drives} onChange={setDrives} />
      <label>
        Index batch size
        <input name="max_batch" type="number" min={0} value={config.max_batch} onInput={(e) => set('max_batch', Math.max(0, Math.floor(Number(e.currentTarget.value))))} />
      </label>
      <label>
        Video workers (empty: automatic)
        <input
          name="ffmpeg_max_parallelism"
          type="number"
          min={0}
          value={config.ffmpeg_max_parallelism ?? ''}
          onInput={(e) => set('ffmpeg_max_parallelism', optionalNumber(e.currentTarget.value))}
        />
      </label>
      <label>
        Text-recognition workers (empty: automatic)
        <input
          name="ocr_max_parallelism"
          type="number"
          min={0}
          value={config.ocr_max_parallelism ?? ''}
          onInput={(e) => set('ocr_max_parallelism', optionalNumber(e.currentTarget.value))}
        />
      </label>
      {FLAGS.map(([key, title]) => (
        <label class="check">
          <input type="checkbox" name={key} checked={config[key]} onChange={(e) => set(key, e.currentTarget.checked)} />
          {title}
        </label>
      ))}
      <HotkeyEditor rows={config.hot_keys} port={config.port_http} onChange={(rows) => set('hot_keys', rows)} />
      <button type="submit">Save settings</button>
      <div class="wide">
        <Notice notice={message} error={error} />
      </div>
    </form>
  );
}

// The daemon may refuse tokens issued before a password change at once (it does here) or only
// after its restart. A token from a login with the new password keeps the page working (the
// restart route needs one); the login must come in a later second than the change, since a
// token of the change's own second is refused. When the new password does not log in yet, the
// old token is still the valid one and is kept.
async function renewToken(password: string): Promise<void> {
  for (let attempt = 0; attempt < 3; attempt++) {
    let token: string;
    try {
      token = (await api.login(getUser(), password)).access_token;
    } catch {
      return;
    }
    if (await api.tokenWorks(token)) {
      setToken(token);
      return;
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
}

function PasswordForm({ onChanged }: { onChanged: () => void }) {
  const password = useAccountPassword();
  const [fresh, setFresh] = useState('');
  const [again, setAgain] = useState('');
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');

  const submit = async (event: Event) => {
    event.preventDefault();
    setError('');
    setMessage('');
    if (fresh !== again) {
      setError('The two new passwords differ.');
      return;
    }
    const old = password.take(setError);
    if (old === null) return;
    try {
      await api.changePassword(old, fresh);
      await renewToken(fresh);
      // The server takes the new password at once: the box above holds it from now on.
      password.set(fresh);
      setFresh('');
      setAgain('');
      setMessage('Password changed. It works at once: use the new password from now on, here and on other devices.');
      onChanged();
    } catch (e) {
      setError((e as Error).message);
    }
  };

  return (
    <form class="password-form" onSubmit={submit} aria-label="Change password">
      <h2>Change password</h2>
      <p class="muted">The current password is the one in the box at the top of the page.</p>
      <label>
        New password
        <input name="new_password" type="password" autocomplete="new-password" value={fresh} onInput={(e) => setFresh(e.currentTarget.value)} />
      </label>
      <label>
        New password again
        <input name="new_password_again" type="password" autocomplete="new-password" value={again} onInput={(e) => setAgain(e.currentTarget.value)} />
      </label>
      <button type="submit">Change password</button>
      <Notice notice={message} error={error} />
    </form>
  );
}
