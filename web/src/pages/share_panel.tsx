// The settings page's "WebDAV share" panel: whether chosen folders are shared over WebDAV, under
// which address, and the share users with their folders (each read-write or read-only). The share
// users are not the account of this page; each has a password of their own, which the server keeps
// only as a hash (an empty password field keeps the stored one). Saved changes apply after a restart.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api';
import type { ShareItem } from '../lib/types';
import { useAccountPassword } from '../components/account_password';
import { Notice } from '../components/notice';

interface UserDraft {
  key: number;
  username: string;
  password: string;
  passwordSet: boolean;
  shares: ShareItem[];
}

let nextKey = 1;

export function SharePanel({ onRestartNeeded }: { onRestartNeeded: () => void }) {
  const [enabled, setEnabled] = useState(false);
  const [basePath, setBasePath] = useState('/share');
  const [users, setUsers] = useState<UserDraft[]>([]);
  const password = useAccountPassword();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');

  const load = async () => {
    const reply = await api.getShareConfig();
    setEnabled(reply.enabled);
    setBasePath(reply.base_path);
    setUsers(reply.users.map((u) => ({ key: nextKey++, username: u.username, password: '', passwordSet: u.password_set, shares: u.shares })));
  };

  useEffect(() => {
    load().catch((e: Error) => setError(e.message));
  }, []);

  const changeUser = (key: number, change: Partial<UserDraft>) => setUsers((list) => list.map((u) => (u.key === key ? { ...u, ...change } : u)));
  const changeShare = (user: UserDraft, index: number, change: Partial<ShareItem>) =>
    changeUser(user.key, { shares: user.shares.map((s, i) => (i === index ? { ...s, ...change } : s)) });

  const save = async (event: Event) => {
    event.preventDefault();
    setError('');
    setMessage('');
    const current = password.take(setError);
    if (current === null) return;
    setBusy(true);
    try {
      await api.updateShareConfig({
        current_password: current,
        enabled,
        base_path: basePath,
        users: users.map((u) => ({ username: u.username, password: u.password, shares: u.shares })),
      });
      await load();
      setMessage('Share settings saved. They take effect when the server restarts.');
      onRestartNeeded();
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const address = `${location.protocol}//${location.host}${basePath.startsWith('/') ? '' : '/'}${basePath.replace(/\/+$/, '')}/`;

  return (
    <section class="share-panel" aria-label="WebDAV share">
      <h2>WebDAV share</h2>
      <p class="muted">
        Other devices reach the shared folders with any WebDAV client at <code>{address}</code>, logging in as one of the share users
        below.
      </p>
      <form class="share-form" onSubmit={save} aria-label="Share settings">
        <label class="check wide">
          <input type="checkbox" name="share_enabled" checked={enabled} onChange={(e) => setEnabled(e.currentTarget.checked)} />
          Share folders over WebDAV
        </label>
        <label class="wide">
          Address path
          <input name="share_base_path" value={basePath} onInput={(e) => setBasePath(e.currentTarget.value)} />
        </label>
        {users.map((user, u) => (
          <fieldset class="wide share-user" key={user.key} aria-label={`Share user ${u + 1}`}>
            <legend>Share user {u + 1}</legend>
            <label>
              User name
              <input name="share_username" value={user.username} onInput={(e) => changeUser(user.key, { username: e.currentTarget.value })} />
            </label>
            <label>
              Password
              <input
                name="share_password"
                type="password"
                autocomplete="new-password"
                placeholder={user.passwordSet ? 'unchanged' : 'required'}
                value={user.password}
                onInput={(e) => changeUser(user.key, { password: e.currentTarget.value })}
              />
            </label>
            {user.shares.map((share, s) => (
              <div class="share-folder" role="group" aria-label={`Folder ${s + 1} of user ${u + 1}`}>
                <label>
                  Share name
                  <input name="share_name" value={share.name} onInput={(e) => changeShare(user, s, { name: e.currentTarget.value })} />
                </label>
                <label>
                  Folder on this computer
                  <input name="share_root" value={share.root} onInput={(e) => changeShare(user, s, { root: e.currentTarget.value })} />
                </label>
                <label class="check">
                  <input type="checkbox" name="share_read_only" checked={share.read_only} onChange={(e) => changeShare(user, s, { read_only: e.currentTarget.checked })} />
                  Read-only
                </label>
                <button type="button" onClick={() => changeUser(user.key, { shares: user.shares.filter((_, i) => i !== s) })}>
                  Remove folder
                </button>
              </div>
            ))}
            <button type="button" onClick={() => changeUser(user.key, { shares: [...user.shares, { name: '', root: '', read_only: false }] })}>
              Add folder
            </button>
            <button type="button" onClick={() => setUsers((list) => list.filter((x) => x.key !== user.key))}>
              Remove user
            </button>
          </fieldset>
        ))}
        <p class="wide">
          <button type="button" onClick={() => setUsers((list) => [...list, { key: nextKey++, username: '', password: '', passwordSet: false, shares: [] }])}>
            Add share user
          </button>
        </p>
        <button type="submit" disabled={busy}>
          Save share settings
        </button>
      </form>
      <Notice notice={message} error={error} />
    </section>
  );
}
