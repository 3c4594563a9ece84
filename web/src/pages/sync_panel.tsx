// The settings page's "Folder sync" panel: local folders (roots) paired with folders of logged-in
// remote servers (links), saved with the account password; each link's last run and a button to
// run it now; the conflicts that sync kept both versions of, which the user clears once handled.
import { useEffect, useState } from 'preact/hooks';
import { remoteApi, syncApi } from '../lib/api';
import type { SyncChange, SyncConfig, SyncConflict, SyncLink, SyncLinkStatus, SyncRoot, SyncRootsReply, SyncWorkDir } from '../lib/types';
import { useAccountPassword } from '../components/account_password';
import { plainServerText } from '../lib/plain_errors';
import { formatBytes } from '../lib/units';

// A link's state in plain words: what it does now, or how its last run ended.
function runState(s: SyncLinkStatus | undefined, peer: string): string {
  if (!s) return 'Not run yet';
  if (s.running) return s.current_path ? `Running: ${s.current_path}` : 'Running';
  if (s.last_error) return `Failed: ${plainServerText(s.last_error, { peer })}`;
  return s.scanned + s.pushed + s.pulled + s.conflicts > 0 ? 'Done' : 'Up to date';
}

const clock = (secs: number) => new Date(secs * 1000).toLocaleString();

const count = (n: number, one: string, many = `${one}s`) => `${n.toLocaleString()} ${n === 1 ? one : many}`;

// What the last change did in words: the deletions and moves among what came and went (the
// other records are new or edited files and folders).
function changeWords(c: SyncChange): string {
  const side = (total: number, moved = 0, deleted = 0) => {
    const parts: string[] = [];
    if (moved > 0) parts.push(`${moved.toLocaleString()} moved or renamed`);
    if (deleted > 0) parts.push(`${deleted.toLocaleString()} deleted`);
    const other = Math.max(0, total - 2 * moved - deleted);
    if (other > 0 || parts.length === 0) parts.unshift(`${other.toLocaleString()} new or changed`);
    return parts.join(', ');
  };
  const words: string[] = [];
  if (c.pulled > 0) words.push(`Received: ${side(c.pulled, c.received_moved, c.received_deleted)}`);
  if (c.pushed > 0) words.push(`Sent: ${side(c.pushed, c.sent_moved, c.sent_deleted)}`);
  if (c.pulled === 0 && c.pushed === 0 && c.scanned > 0) words.push(`Found ${count(c.scanned, 'change')} here, nothing to move`);
  return words.join('. ');
}

const splitPatterns = (text: string) =>
  text
    .split('\n')
    .map((p) => p.trim())
    .filter((p) => p !== '');

export function SyncPanel() {
  const [config, setConfig] = useState<SyncConfig | null>(null);
  const [servers, setServers] = useState<string[]>([]);
  const [peerRoots, setPeerRoots] = useState<Record<string, SyncRootsReply['roots']>>({});
  const [statuses, setStatuses] = useState<SyncLinkStatus[]>([]);
  const [conflicts, setConflicts] = useState<SyncConflict[]>([]);
  const [workDirs, setWorkDirs] = useState<SyncWorkDir[]>([]);
  const password = useAccountPassword();
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);

  const load = async () => setConfig(await syncApi.getConfig());
  const poll = async () => {
    const [s, c, w] = await Promise.all([syncApi.status(), syncApi.conflicts(), syncApi.workDirs()]);
    setStatuses(s.statuses);
    setConflicts(c.conflicts);
    setWorkDirs(w.roots);
  };

  useEffect(() => {
    let stopped = false;
    load().catch((e: Error) => setError(e.message));
    remoteApi
      .list(true)
      .then((r) => !stopped && setServers(r.remote_servers.map((s) => s.name)))
      .catch(() => undefined);
    poll().catch(() => undefined);
    const timer = window.setInterval(() => poll().catch(() => undefined), 5000);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, []);

  const loadPeerRoots = (server: string) => {
    if (!server || peerRoots[server]) return;
    syncApi
      .roots(server)
      .then((r) => setPeerRoots((all) => ({ ...all, [server]: r.roots })))
      .catch((e: Error) => setError(`${server}: ${e.message}`));
  };
  useEffect(() => config?.links.forEach((l) => loadPeerRoots(l.remote_device)), [config]);

  if (!config) return <section aria-label="Folder sync">{error && <p role="alert">{error}</p>}</section>;

  const change = (next: Partial<SyncConfig>) => setConfig({ ...config, ...next });
  const changeRoot = (i: number, next: Partial<SyncRoot>) => change({ roots: config.roots.map((r, j) => (j === i ? { ...r, ...next } : r)) });
  const changeLink = (i: number, next: Partial<SyncLink>) => change({ links: config.links.map((l, j) => (j === i ? { ...l, ...next } : l)) });

  const save = async (event: Event) => {
    event.preventDefault();
    setError('');
    setMessage('');
    const current = password.take(setError);
    if (current === null) return;
    setBusy(true);
    try {
      await syncApi.saveConfig({ ...config, current_password: current });
      await load();
      setMessage('Folder sync settings saved.');
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const runNow = async (ids: string[]) => {
    setError('');
    try {
      await syncApi.run(ids);
      await poll();
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const clearConflicts = async () => {
    setError('');
    try {
      for (const c of conflicts.filter((c) => !c.resolved)) await syncApi.clearConflict(c.id);
      await poll();
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const clearWorkDir = async (dir: SyncWorkDir) => {
    setError('');
    setMessage('');
    try {
      const after = await syncApi.clearWorkDir(dir.root_id);
      setWorkDirs((all) => all.map((d) => (d.root_id === after.root_id ? after : d)));
      setMessage(`Cleared the work folder of ${dir.name || dir.path}.`);
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const statusOf = new Map(statuses.map((s) => [s.link_id, s]));
  return (
    <section class="sync-panel" aria-label="Folder sync">
      <h3>Folder sync</h3>
      <p class="muted">Keeps a folder here equal to a folder on a logged-in remote server, in both directions.</p>
      <form onSubmit={save} class="sync-form">
        <label>
          Device id
          <input value={config.device_id} onInput={(e) => change({ device_id: e.currentTarget.value })} />
        </label>
        <label>
          Chunk size (MiB)
          <input type="number" min={1} max={64} value={config.chunk_size_mb} onInput={(e) => change({ chunk_size_mb: Number(e.currentTarget.value) })} />
        </label>
        <label>
          Rescan every (seconds)
          <input type="number" min={5} value={config.scan_interval_secs} onInput={(e) => change({ scan_interval_secs: Number(e.currentTarget.value) })} />
        </label>
        <h4 class="wide">Folders here</h4>
        {config.roots.map((root, i) => (
          <fieldset class="wide" key={root.root_id || i} aria-label={`Sync folder ${i + 1}`}>
            <label>
              Folder
              <input value={root.path} onInput={(e) => changeRoot(i, { path: e.currentTarget.value })} />
            </label>
            <label>
              Name
              <input value={root.name} onInput={(e) => changeRoot(i, { name: e.currentTarget.value })} />
            </label>
            <label>
              Leave alone (one text per line)
              <textarea value={root.ignore_patterns.join('\n')} onInput={(e) => changeRoot(i, { ignore_patterns: splitPatterns(e.currentTarget.value) })} />
            </label>
            <label class="check">
              <input type="checkbox" checked={root.enabled} onChange={(e) => changeRoot(i, { enabled: e.currentTarget.checked })} /> Enabled
            </label>
            <button type="button" onClick={() => change({ roots: config.roots.filter((_, j) => j !== i) })}>
              Remove folder
            </button>
          </fieldset>
        ))}
        <button class="wide" type="button" onClick={() => change({ roots: [...config.roots, { root_id: '', name: '', path: '', enabled: true, ignore_patterns: [] }] })}>
          Add sync folder
        </button>
        <h4 class="wide">Pairings</h4>
        {config.links.map((link, i) => (
          <fieldset class="wide" key={link.link_id || i} aria-label={`Sync pairing ${i + 1}`}>
            <label>
              Folder here
              <select value={link.local_root_id} onChange={(e) => changeLink(i, { local_root_id: e.currentTarget.value })}>
                <option value="">Choose…</option>
                {config.roots
                  .filter((r) => r.root_id)
                  .map((r) => (
                    <option key={r.root_id} value={r.root_id}>
                      {r.name || r.path}
                    </option>
                  ))}
              </select>
            </label>
            <label>
              Remote server
              <select
                value={link.remote_device}
                onChange={(e) => {
                  changeLink(i, { remote_device: e.currentTarget.value, remote_root_id: '', remote_root_name: '' });
                  loadPeerRoots(e.currentTarget.value);
                }}
              >
                <option value="">Choose…</option>
                {[...new Set([...servers, link.remote_device].filter((s) => s))].map((s) => (
                  <option key={s} value={s}>
                    {s}
                  </option>
                ))}
              </select>
            </label>
            <label>
              Folder there
              <select
                value={link.remote_root_id}
                onChange={(e) => {
                  const chosen = (peerRoots[link.remote_device] ?? []).find((r) => r.root_id === e.currentTarget.value);
                  changeLink(i, { remote_root_id: e.currentTarget.value, remote_root_name: chosen ? chosen.name || chosen.path || chosen.root_id : '' });
                }}
              >
                <option value="">Choose…</option>
                {[...(peerRoots[link.remote_device] ?? []), ...(link.remote_root_id && !(peerRoots[link.remote_device] ?? []).some((r) => r.root_id === link.remote_root_id) ? [{ root_id: link.remote_root_id, name: link.remote_root_name, path: '', enabled: true }] : [])].map((r) => (
                  <option key={r.root_id} value={r.root_id}>
                    {r.name || r.path || r.root_id}
                  </option>
                ))}
              </select>
            </label>
            <label class="check">
              <input type="checkbox" checked={link.enabled} onChange={(e) => changeLink(i, { enabled: e.currentTarget.checked })} /> Enabled
            </label>
            <button type="button" onClick={() => change({ links: config.links.filter((_, j) => j !== i) })}>
              Remove pairing
            </button>
          </fieldset>
        ))}
        <button
          class="wide"
          type="button"
          onClick={() => change({ links: [...config.links, { link_id: '', local_root_id: '', remote_device: '', remote_root_id: '', remote_root_name: '', enabled: true }] })}
        >
          Add pairing
        </button>
        <button class="wide" type="submit" disabled={busy}>
          Save folder sync
        </button>
      </form>
      {error && <p role="alert">{error}</p>}
      {message && <p role="status">{message}</p>}
      <h4>Runs</h4>
      {config.links.length === 0 && <p class="muted">No pairing yet.</p>}
      {config.links.length > 0 && (
        <table class="sync-runs" aria-label="Sync runs">
          <thead>
            <tr>
              <th>Pairing</th>
              <th>State</th>
              <th>Last change</th>
              <th>Changed here</th>
              <th>Sent</th>
              <th>Received</th>
              <th>Conflicts</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {config.links.map((link) => {
              const s = statusOf.get(link.link_id);
              // The counts of the last run that moved something: a quiet run after it moves nothing.
              const c = s?.last_change;
              return (
                <tr key={link.link_id} aria-label={`Sync run ${link.remote_device} ${link.remote_root_name || link.remote_root_id}`}>
                  <td data-label="Pairing">
                    {link.remote_device} / {link.remote_root_name || link.remote_root_id}
                  </td>
                  <td data-label="State">{runState(s, link.remote_device)}</td>
                  <td data-label="Last change">
                    {c ? clock(c.at) : 'None yet'}
                    {c && <span class="sync-change">{changeWords(c)}</span>}
                  </td>
                  <td data-label="Changed here">{c?.scanned ?? 0}</td>
                  <td data-label="Sent">{c?.pushed ?? 0}</td>
                  <td data-label="Received">{c?.pulled ?? 0}</td>
                  <td data-label="Conflicts">
                    {c?.conflicts ?? 0}
                    {(c?.conflict_copies ?? []).length > 0 && (
                      <ul class="sync-copies" aria-label="Conflict copies">
                        {c?.conflict_copies?.map((copy) => (
                          <li key={copy}>
                            kept as <code>{copy}</code>
                          </li>
                        ))}
                      </ul>
                    )}
                  </td>
                  <td>
                    <button type="button" disabled={!link.link_id || s?.running} onClick={() => runNow([link.link_id])}>
                      Sync now
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <h4>Work folders</h4>
      {workDirs.length === 0 && <p class="muted">No sync folder yet.</p>}
      {workDirs.length > 0 && (
        <ul class="sync-work" aria-label="Sync work folders">
          {workDirs.map((d) => (
            <li key={d.root_id} aria-label={`Work folder of ${d.name || d.path}`}>
              <span>
                {d.name || d.path}: deleted files kept in the trash {formatBytes(d.trash_bytes)} ({count(d.trash_entries, 'item')}), unfinished
                transfers {formatBytes(d.partial_bytes)} ({count(d.partial_files, 'file')}).
              </span>{' '}
              <button type="button" disabled={d.trash_entries + d.partial_files === 0} onClick={() => clearWorkDir(d)}>
                Empty trash and unfinished transfers
              </button>
            </li>
          ))}
        </ul>
      )}
      <h4>Conflicts</h4>
      {conflicts.length === 0 && <p class="muted">No conflicts.</p>}
      {conflicts.length > 0 && (
        <>
          <ul aria-label="Sync conflicts">
            {conflicts.map((c) => (
              <li key={c.id}>
                {c.rel_path}: the other version is kept as {c.conflict_path} ({c.reason === 'concurrent_update' ? 'changed on both sides' : 'moved differently on both sides'})
              </li>
            ))}
          </ul>
          <button type="button" onClick={clearConflicts}>
            Clear Conflicts
          </button>
        </>
      )}
    </section>
  );
}
