// The duplicate finder: the search page's filter plus fast mode, a start button, the progress of
// the running job (polled once a second), then the groups of identical files a page at a time,
// largest first, each file with the actions every result row has and a choice of the copy to keep
// (the others can then be shown in the file manager, and the export marks them). Groups are
// cleared as the user deals with them; the server takes a new search only once every group is
// cleared. Export walks all groups in windows of 1000 and saves them as CSV.
import { useEffect, useRef, useState } from 'preact/hooks';
import { HitActions, hitRowProps, useHitActionSet, type HitActionSet, type Notify } from '../components/hit_actions';
import { Notice } from '../components/notice';
import { ScopePicker } from '../components/scope_picker';
import { ApiError, duplicateApi } from '../lib/api';
import { saveExportFile } from '../lib/desktop';
import type { DuplicateGroup, DuplicatePage, DuplicateProgress } from '../lib/types';
import { formatBytes, formatTicks } from '../lib/units';
import { buildRequest, initialForm, type SearchForm } from './search_request';

const PAGE_SIZE = 20;
const EXPORT_WINDOW = 1000;

// The server's two refusals of a new search, as the page explains them.
function busyText(e: ApiError): string {
  if (e.serverText === 'Duplicate results exist') return 'Busy: the results below must be cleared before a new search.';
  if (e.serverText === 'Duplicate search is running') return 'Busy: a duplicate search is already running.';
  return `Busy: ${e.message}`;
}

// What the running job does, in words: the phase with its files, then the bytes read.
export function phaseText(p: DuplicateProgress): string {
  const files = `${(p.files_done ?? 0).toLocaleString('en-US')} of ${(p.files_total ?? 0).toLocaleString('en-US')} files`;
  const bytes = `${formatBytes(p.bytes_done ?? 0)} of ${formatBytes(p.bytes_total ?? 0)}`;
  if (p.phase === 'heads') return `Reading the start of each file: ${files} (${bytes})`;
  if (p.phase === 'contents') return `Comparing the files whose starts agree: ${files} (${bytes})`;
  return 'Listing the files to compare…';
}

const count = (n: number, word: string) => `${n.toLocaleString('en-US')} ${word}${n === 1 ? '' : 's'}`;

const digestOf = (id: string) => id.split('|')[1]?.replace('xxh3:', '') ?? '';

function csvCell(text: string): string {
  return /[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

export function DuplicatesPage() {
  const [form, setForm] = useState<SearchForm>({ ...initialForm, kind: 2 });
  const [fastMode, setFastMode] = useState(true);
  const [progress, setProgress] = useState<DuplicateProgress | null>(null);
  // The copy to keep of each group, by group id.
  const [keep, setKeep] = useState<Map<string, string>>(new Map());
  const actions = useHitActionSet((text) => setNotice(text));
  const [page, setPage] = useState<DuplicatePage | null>(null);
  const [pageIndex, setPageIndex] = useState(0);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const polling = useRef<number | undefined>(undefined);
  const set = <K extends keyof SearchForm>(key: K, value: SearchForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  const loadPage = async (index: number) => {
    try {
      let reply = await duplicateApi.page(index * PAGE_SIZE, index * PAGE_SIZE + PAGE_SIZE - 1);
      // After a clear the page may lie past the end: show the last one that exists.
      if (reply.data_len === 0 && reply.total_groups > 0 && index > 0) {
        index = Math.floor((reply.total_groups - 1) / PAGE_SIZE);
        reply = await duplicateApi.page(index * PAGE_SIZE, index * PAGE_SIZE + PAGE_SIZE - 1);
      }
      setPageIndex(index);
      setPage(reply);
      setSelected(new Set());
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const poll = async () => {
    window.clearTimeout(polling.current);
    try {
      const p = await duplicateApi.progress();
      setProgress(p);
      if (p.is_running) {
        polling.current = window.setTimeout(poll, 1000);
      } else {
        await loadPage(0);
      }
    } catch (e) {
      setError((e as Error).message);
    }
  };

  useEffect(() => {
    poll();
    return () => window.clearTimeout(polling.current);
  }, []);

  const start = async () => {
    setError('');
    setNotice('');
    const built = buildRequest(form, { enabled: false, anyPinned: false });
    if (!built.ok) {
      setError(built.message);
      return;
    }
    const filter = { ...built.request };
    delete filter.highlight;
    try {
      await duplicateApi.search({
        filter,
        head_bytes: 4096,
        fast_mode: fastMode,
        sample_blocks: 9,
        sample_threshold: 1048576,
        start: 0,
        end: PAGE_SIZE - 1,
      });
      setPage(null);
      setKeep(new Map());
      setProgress({ progress: 0, is_running: true, phase: 'listing' });
      poll();
    } catch (e) {
      if (e instanceof ApiError && e.status === 409) setNotice(busyText(e));
      else setError((e as Error).message);
    }
  };

  const clear = async (ids: string[]) => {
    setError('');
    setNotice('');
    try {
      const left = await duplicateApi.clear(ids);
      if (left.total_groups === 0) setProgress((p) => (p ? { ...p, progress: 0, searched: true } : p));
      await loadPage(pageIndex);
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const exportAll = async () => {
    setError('');
    try {
      // "keep": the copy chosen to keep (yes), the others of its group (no), or nothing chosen ('').
      const lines = ['group_id,size,probable,server_name,full_path,modified,keep'];
      for (let at = 0; ; at += EXPORT_WINDOW) {
        const reply = await duplicateApi.page(at, at + EXPORT_WINDOW - 1);
        for (const g of reply.data)
          for (const f of g.files) {
            const kept = keep.get(g.group_id);
            const mark = kept === undefined ? '' : kept === f.full_path ? 'yes' : 'no';
            lines.push([g.group_id, String(g.size), String(g.probable), f.server_name, f.full_path, String(f.modified), mark].map(csvCell).join(','));
          }
        if (reply.data_len < EXPORT_WINDOW || at + EXPORT_WINDOW >= reply.total_groups) break;
      }
      await saveExportFile('duplicates.csv', new Blob([lines.join('\n') + '\n'], { type: 'text/csv' }));
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const running = progress?.is_running ?? false;
  // Before any search the page has nothing to report: "no groups" would read as a finding.
  const searched = (progress?.searched ?? true) || (page?.total_groups ?? 0) > 0;
  const pages = page ? Math.max(1, Math.ceil(page.total_groups / PAGE_SIZE)) : 1;
  const toggle = (id: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <div class="duplicates-page">
      <h1 class="page-title">Duplicates</h1>
      <div class="search-bar">
        <input
          class="search-input"
          type="search"
          aria-label="Files to compare"
          placeholder="Names to compare (empty: every indexed file)"
          value={form.text}
          onInput={(e) => set('text', e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !running) start();
          }}
        />
        <select aria-label="Match mode" value={form.mode} onChange={(e) => set('mode', e.currentTarget.value as SearchForm['mode'])}>
          <option value="wildcard">Wildcard</option>
          <option value="regex">Regular expression</option>
        </select>
        <select aria-label="Search in" value={form.searchBy} onChange={(e) => set('searchBy', e.currentTarget.value as SearchForm['searchBy'])}>
          <option value="name">Names</option>
          <option value="full_path">Full paths</option>
        </select>
        <label>
          <input type="checkbox" checked={form.caseSensitive} onChange={(e) => set('caseSensitive', e.currentTarget.checked)} />
          Match case
        </label>
        <label title="Large files are compared by sampled blocks: much faster, and the groups are marked probable">
          <input type="checkbox" aria-label="Fast mode" checked={fastMode} onChange={(e) => setFastMode(e.currentTarget.checked)} />
          Fast mode
        </label>
        <button class="primary" onClick={start} disabled={running}>
          Find duplicates
        </button>
      </div>
      <details class="options">
        <summary>Drives and extensions</summary>
        <input aria-label="Extensions" placeholder="Extensions: jpg, pdf" value={form.ext} onInput={(e) => set('ext', e.currentTarget.value)} />
        <ScopePicker chosen={form.drives} onChange={(drives) => set('drives', drives)} />
      </details>
      <div class="results-status">
        {running && progress && (
          <span class="dup-running">
            <span data-testid="dup-phase">{phaseText(progress)}</span>{' '}
            <progress aria-label="Duplicate search progress" max={100} value={progress.progress} />{' '}
            <span data-testid="dup-percent">{progress.progress}%</span>
          </span>
        )}
        {!running && !searched && (
          <span class="muted" data-testid="dup-summary">
            Choose the files to compare above and press Find duplicates.
          </span>
        )}
        {!running && searched && page && (
          <span data-testid="dup-summary">
            {page.total_groups === 0
              ? 'No duplicate groups.'
              : `${count(page.total_groups, 'group')}, ${count(page.total_files, 'file')}`}
          </span>
        )}
        <Notice notice={notice} error={error} errorLast inline />
      </div>
      {page && page.total_groups > 0 && (
        <div class="dup-actions">
          <button onClick={() => clear([...selected])} disabled={selected.size === 0}>
            Clear selected ({selected.size})
          </button>
          <button onClick={() => clear([])}>Clear all</button>
          <button onClick={exportAll}>Export CSV</button>
          <span class="spacer" />
          <button onClick={() => loadPage(pageIndex - 1)} disabled={pageIndex === 0} aria-label="Previous page">
            ‹
          </button>
          <span>
            Page {pageIndex + 1} of {pages}
          </span>
          <button onClick={() => loadPage(pageIndex + 1)} disabled={pageIndex + 1 >= pages} aria-label="Next page">
            ›
          </button>
        </div>
      )}
      <ul class="dup-groups" aria-label="Duplicate groups">
        {page?.data.map((g) => (
          <GroupView
            group={g}
            checked={selected.has(g.group_id)}
            onToggle={() => toggle(g.group_id)}
            onClear={() => clear([g.group_id])}
            kept={keep.get(g.group_id)}
            onKeep={(path) => setKeep((k) => new Map(k).set(g.group_id, path))}
            actions={actions}
            notify={setNotice}
          />
        ))}
      </ul>
    </div>
  );
}

interface GroupViewProps {
  group: DuplicateGroup;
  checked: boolean;
  onToggle: () => void;
  onClear: () => void;
  kept: string | undefined;
  onKeep: (path: string) => void;
  actions: HitActionSet;
  notify: Notify;
}

function GroupView({ group, checked, onToggle, onClear, kept, onKeep, actions, notify }: GroupViewProps) {
  const others = kept === undefined ? [] : group.files.filter((f) => f.full_path !== kept);
  return (
    <li class="dup-group" data-group-id={group.group_id}>
      <div class="dup-head">
        <input type="checkbox" aria-label={`Select group ${group.group_id}`} checked={checked} onChange={onToggle} />
        <strong>{formatBytes(group.size)}</strong>
        <span>× {group.count}</span>
        {group.probable && (
          <span class="badge" title="Compared by sampled blocks only (fast mode)">
            probable
          </span>
        )}
        <code class="muted" title="Content digest">
          {digestOf(group.group_id)}
        </code>
        <span class="spacer" />
        <button class="link" onClick={onClear} aria-label={`Clear group ${group.group_id}`}>
          Clear
        </button>
      </div>
      {kept !== undefined && (
        <p class="dup-keep" data-testid="dup-keep">
          Keeping {kept}; the other {others.length === 1 ? 'copy' : `${others.length} copies`} can go.{' '}
          <button type="button" class="link" onClick={() => others.forEach((f) => actions.reveal(f))}>
            Show the other {others.length === 1 ? 'copy' : 'copies'} in the file manager
          </button>
        </p>
      )}
      <ul class="dup-files hit-list" aria-label={`Copies of ${group.files[0]?.name ?? group.group_id}`} data-hit-list>
        {group.files.map((f) => (
          <li class={`hit-row${kept === f.full_path ? ' kept' : ''}`} {...hitRowProps(f, actions)} aria-label={f.full_path}>
            <label class="dup-keep-choice" title="Keep this copy">
              <input type="radio" name={`keep-${group.group_id}`} checked={kept === f.full_path} onChange={() => onKeep(f.full_path)} />
              <span class="visually-hidden">Keep {f.full_path}</span>
            </label>
            {f.server_name && <span class="server">{f.server_name}: </span>}
            <span class="path">{f.full_path}</span> <span class="muted">{formatTicks(f.modified)}</span>
            <HitActions hit={f} actions={actions} notify={notify} compact />
          </li>
        ))}
      </ul>
    </li>
  );
}
