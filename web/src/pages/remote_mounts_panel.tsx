// The "Remote disks" part of the remote-servers panel: a connected remote server's files can be
// mounted into this server's name search. Each row shows the mount's state, refreshed every few
// seconds; a followed mount keeps up with the other server's changes, and an automatic one comes
// back by itself after either server restarts.
import { useEffect, useState } from 'preact/hooks';
import { mountApi } from '../lib/api';
import type { MountStatusRow } from '../lib/types';

const WORDS: Record<MountStatusRow['status'], string> = {
  pending_login: 'Waiting for the login',
  mounting: 'Mounting…',
  mounted: 'Mounted',
  offline: 'Offline',
  stale: 'Out of date, mounting again',
  failed: 'Failed',
  unmounted: 'Not mounted',
};

export function RemoteMountsPanel({ servers }: { servers: string[] }) {
  const [rows, setRows] = useState<MountStatusRow[]>([]);
  const [autoMount, setAutoMount] = useState(true);
  const [follow, setFollow] = useState(true);
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');

  useEffect(() => {
    let stopped = false;
    const load = (background: boolean) =>
      mountApi
        .list(background)
        .then((r) => !stopped && setRows(r.server_names))
        .catch((e: Error) => !stopped && !background && setError(e.message));
    load(false);
    const timer = window.setInterval(() => load(true), 2000);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, []);

  const act = async (name: string, action: () => Promise<{ server_names: MountStatusRow[] }>) => {
    setError('');
    setBusy(name);
    try {
      const reply = await action();
      const failed = reply.server_names.find((r) => r.status === 'failed' || r.status === 'pending_login');
      if (failed) setError(`${failed.name}: ${failed.last_error}`);
      setRows((await mountApi.list(true)).server_names);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy('');
    }
  };

  const byName = new Map(rows.map((r) => [r.name, r]));
  const names = [...new Set([...servers, ...rows.map((r) => r.name)])].sort();
  return (
    <section class="remote-mounts-panel" aria-label="Remote disks">
      <h3>Remote disks</h3>
      <p class="muted">Mount a remote server to find its files in this server's name search.</p>
      <label>
        <input type="checkbox" checked={autoMount} onChange={(e) => setAutoMount(e.currentTarget.checked)} /> Mount again automatically
      </label>
      <label>
        <input type="checkbox" checked={follow} onChange={(e) => setFollow(e.currentTarget.checked)} /> Follow its changes
      </label>
      {error && <p role="alert">{error}</p>}
      {names.length === 0 && <p class="muted">No remote server to mount.</p>}
      {names.length > 0 && (
        <table class="remote-servers remote-mounts" aria-label="Remote disks">
          <thead>
            <tr>
              <th>Server</th>
              <th>State</th>
              <th>Automatic</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {names.map((name) => {
              const row = byName.get(name);
              const state = row ? WORDS[row.status] : 'Not mounted';
              return (
                <tr key={name} aria-label={`Remote disk ${name}`}>
                  <td>{name}</td>
                  <td class={row?.success ? 'connected' : 'disconnected'}>
                    {state}
                    {row?.last_error ? ` (${row.last_error})` : ''}
                  </td>
                  <td>{row?.auto_mount ? 'Yes' : 'No'}</td>
                  <td>
                    <button
                      type="button"
                      disabled={busy !== ''}
                      onClick={() => act(name, () => mountApi.mount(name, autoMount, follow, window.location.origin))}
                    >
                      {row?.success ? 'Mount again' : 'Mount'}
                    </button>
                    <button type="button" disabled={busy !== '' || !row} onClick={() => act(name, () => mountApi.unmount(name))}>
                      Unmount
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}
