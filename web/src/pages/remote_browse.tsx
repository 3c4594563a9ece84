// Browsing a folder of a remote server: the list comes from the remote server itself, through this
// server (the request names the remote one in "x-proxy"), and a file downloads, plays or is searched
// for similar pictures the same way, with the actions every result row has.
import { useEffect, useState } from 'preact/hooks';
import { HitActions, hitRowProps, useHitActionSet, type HitFile } from '../components/hit_actions';
import { remoteApi } from '../lib/api';
import { navigate } from '../lib/router';
import type { FolderPreview } from '../lib/types';
import { Notice } from '../components/notice';

function parentOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? '/' : trimmed.slice(0, at);
}

export function RemoteBrowsePage() {
  const params = new URLSearchParams(location.search);
  const server = params.get('server') ?? '';
  const [path, setPath] = useState(params.get('path') ?? '/');
  const [typed, setTyped] = useState(path);
  const [folder, setFolder] = useState<FolderPreview | null>(null);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const actions = useHitActionSet(setNotice);

  useEffect(() => {
    if (!server) return;
    setError('');
    setFolder(null);
    remoteApi
      .folder(server, path)
      .then(setFolder)
      .catch((e: Error) => setError(e.message));
  }, [server, path]);

  const open = (next: string) => {
    setPath(next);
    setTyped(next);
    navigate(`/remote?server=${encodeURIComponent(server)}&path=${encodeURIComponent(next)}`, true);
  };

  return (
    <div class="remote-browse">
      <h1>Files of {server || 'a remote server'}</h1>
      <form
        aria-label="Remote folder"
        onSubmit={(e) => {
          e.preventDefault();
          open(typed.trim() || '/');
        }}
      >
        <label>
          Folder on {server}
          <input name="remote_folder" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} />
        </label>
        <button type="submit">Open</button>
        <button type="button" onClick={() => open(parentOf(path))}>
          Up
        </button>
      </form>
      <Notice notice={notice} error={error} />
      {folder && (
        <ul class="remote-entries hit-list" aria-label={`Entries of ${folder.path}`} data-hit-list>
          {folder.children.map((entry) => {
            const hit: HitFile = { full_path: entry.full_path, name: entry.name, server_name: server, is_local: false, folder: entry.is_dir };
            return entry.is_dir ? (
              <li key={entry.full_path}>
                <button type="button" class="link" onClick={() => open(entry.full_path)}>
                  {entry.name}/
                </button>
              </li>
            ) : (
              <li key={entry.full_path} class="hit-row" {...hitRowProps(hit, actions)}>
                <span class="hit-name">{entry.name}</span>
                <HitActions hit={hit} actions={actions} notify={setNotice} />
              </li>
            );
          })}
          {folder.children.length === 0 && <li class="muted">This folder is empty.</li>}
          {folder.truncated && <li class="muted">Only the first {folder.children.length} of {folder.total_children} entries are shown.</li>}
        </ul>
      )}
    </div>
  );
}
