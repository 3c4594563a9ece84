// The name search: type to search, the options that shape the request, the result list with
// sorting, highlights, pins and groups, and keyboard control (arrows, Enter, Ctrl+Enter).
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { AnnotationsPanel } from '../components/annotations_panel';
import { FolderPreviewPanel } from '../components/folder_preview';
import { Highlighted } from '../components/highlighted';
import { PinIcon } from '../components/icons';
import { ResultList, type Column } from '../components/result_list';
import { RowIcon } from '../components/row_icon';
import { ScopePicker } from '../components/scope_picker';
import { ExpressionProblem } from '../components/expression_problem';
import { HitActions, peerOf, useHitActionSet } from '../components/hit_actions';
import { Notice } from '../components/notice';
import { REMOTE_UNAVAILABLE, clipboardError } from '../lib/actions';
import { api, desktopApi, launcherApi, toJson, type ApiError } from '../lib/api';
import { extensionOf } from '../lib/files';
import { WILDCARD_OPTIONS } from '../lib/labels';
import { useCheckpointView } from '../lib/idle_checkpoint';
import { noteTyped } from '../lib/perf';
import { rememberSearch } from '../lib/search_store';
import type { AnnotationState, HighlightMode, LiveStatus, SearchResultItem, SortBy } from '../lib/types';
import { formatBytes, formatTicks, sizeBound, type SizeUnit } from '../lib/units';
import { pickedFromDrop, type PickedFile } from '../lib/uploads';
import { buildRequest, initialForm, type SearchForm } from './search_request';

export function SearchPage() {
  const [form, setForm] = useState<SearchForm>(initialForm);
  const [refresh, setRefresh] = useState(0);
  const [selected, setSelected] = useState(-1);
  // The selection as the key handler last left it: an Enter pressed right after an arrow, before the
  // page has drawn the new selection, opens the row the arrow chose.
  const selectedNow = useRef(selected);
  selectedNow.current = selected;
  const [showOptions, setShowOptions] = useState(false);
  const [notice, setNotice] = useState('');
  const [notes, setNotes] = useState<AnnotationState | null>(null);
  // The folder whose preview is open under the list, and files dropped onto a folder row for it.
  const [previewPath, setPreviewPath] = useState<string | null>(null);
  const [dropped, setDropped] = useState<{ files: PickedFile[]; folders: string[]; seq: number } | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const handle = useRef({ total: 0, row: (_i: number) => undefined as SearchResultItem | undefined }).current;
  const set = <K extends keyof SearchForm>(key: K, value: SearchForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  // Across an idle release of the desktop program: the form, the open options and the previewed folder.
  const saved = useRef({ form, showOptions, previewPath });
  saved.current = { form, showOptions, previewPath };
  useCheckpointView(
    '/search',
    () => saved.current,
    (state) => {
      const s = state as Partial<typeof saved.current> | null;
      if (!s || typeof s !== 'object') return;
      if (s.form && typeof s.form === 'object') setForm({ ...initialForm, ...s.form, wildcard: { ...initialForm.wildcard, ...s.form.wildcard } });
      if (typeof s.showOptions === 'boolean') setShowOptions(s.showOptions);
      if (typeof s.previewPath === 'string') setPreviewPath(s.previewPath);
    },
  );

  const loadNotes = () => api.annotationState().then(setNotes, (e: Error) => setNotice(e.message));
  useEffect(() => {
    loadNotes();
    input.current?.focus();
  }, []);
  // Whether every change on disk reaches the index; asked again now and then, since a watcher that
  // failed opens again by itself.
  const [live, setLive] = useState<LiveStatus | null>(null);
  useEffect(() => {
    const ask = () => api.liveStatus().then(setLive, () => undefined);
    ask();
    const timer = window.setInterval(ask, 30_000);
    return () => window.clearInterval(timer);
  }, []);
  const partialDrives = live?.drives.filter((d) => d.partial) ?? [];
  // A size that is no number gives no bound: said, instead of a filter that silently is not there.
  const unreadable = (typed: string) => typed.trim() !== '' && sizeBound(typed, 'B') === undefined;
  const sizeProblem = [
    unreadable(form.sizeMin) ? `The smallest size “${form.sizeMin.trim()}”` : '',
    unreadable(form.sizeMax) ? `The largest size “${form.sizeMax.trim()}”` : '',
  ]
    .filter((s) => s !== '')
    .map((s) => `${s} is not a number, so the search does not use it: type a number such as 1.5.`)
    .join(' ');
  const sizeField = (label: string, key: 'sizeMin' | 'sizeMax') => (
    <input
      aria-label={label}
      inputMode="decimal"
      aria-invalid={unreadable(form[key]) || undefined}
      value={form[key]}
      onInput={(e) => set(key, e.currentTarget.value)}
    />
  );

  const flags = { enabled: notes?.enabled ?? false, anyPinned: (notes?.pinned_entries ?? 0) > 0 };
  const built = useMemo(() => buildRequest(form, flags), [form, flags.enabled, flags.anyPinned]);
  const request = built.ok ? built.request : null;
  const queryKey = request ? `${refresh}|${toJson(request)}` : `invalid|${form.text}`;
  useEffect(() => {
    if (request) rememberSearch(request);
    setSelected(-1);
  }, [queryKey]);

  const fetchPage = useMemo(
    () => (request ? (start: number, end: number, signal: AbortSignal) => launcherApi.searchWithIcons({ ...request, start, end }, signal) : null),
    [queryKey],
  );

  const forcedRefresh = async () => {
    setNotice('');
    try {
      await api.resetSearchCache();
    } catch (e) {
      setNotice((e as Error).message);
    }
    setRefresh((r) => r + 1);
  };

  const actions = useHitActionSet(setNotice);
  // The desktop clipboard takes files only where the daemon reaches this person's desktop (the
  // desktop program, or a daemon on this computer with its display); elsewhere its buttons would
  // only fail, and "Copy path" of each row is the way.
  const [desktopClipboard, setDesktopClipboard] = useState(false);
  useEffect(() => {
    desktopApi.clipboardStatus().then((s) => setDesktopClipboard(s.available), () => setDesktopClipboard(false));
  }, []);
  const activate = (row: SearchResultItem, reveal: boolean) => {
    setNotice('');
    actions.activate(row, reveal);
  };

  // Copy or cut the selected file for pasting in a file manager (the daemon's desktop clipboard).
  const toClipboard = async (operation: 1 | 2) => {
    const row = selected >= 0 ? handle.row(selected) : undefined;
    if (!row) return;
    if (peerOf(row, actions.localName)) {
      setNotice(REMOTE_UNAVAILABLE);
      return;
    }
    try {
      await desktopApi.clipboardFiles([row.full_path], operation);
      setNotice(`${operation === 2 ? 'Cut' : 'Copied'} to the clipboard: ${row.name}`);
    } catch (e) {
      setNotice(clipboardError(e as ApiError));
    }
  };

  // An image copied in another program, uploaded into the selected folder like a dropped file.
  const pasteImage = async () => {
    const row = selected >= 0 ? handle.row(selected) : undefined;
    if (!row?.folder || row.is_local === false) {
      setNotice('Select a folder of this computer to paste the image into.');
      return;
    }
    try {
      const image = await desktopApi.clipboardImage();
      const name = image.file_name || 'clipboard-image.png';
      const bytes = Uint8Array.from(atob(image.data_base64), (c) => c.charCodeAt(0));
      const file = new File([bytes], name, { type: image.mime || 'image/png' });
      setNotice('');
      setPreviewPath(row.full_path);
      setDropped({ files: [{ file, relativePath: name }], folders: [], seq: Date.now() });
    } catch (e) {
      setNotice(clipboardError(e as ApiError));
    }
  };

  const dropOnFolder = async (row: SearchResultItem, data: DataTransfer) => {
    const picked = await pickedFromDrop(data);
    setPreviewPath(row.full_path);
    setDropped({ ...picked, seq: Date.now() });
  };

  // Keyboard first: printable keys go to the search field from anywhere on the page; arrows move
  // the selection, Enter opens, Ctrl+Enter shows the file in its folder.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement;
      const inField = target.matches('input, select, textarea');
      const inSearch = target === input.current;
      // Space keeps its meaning on buttons and links.
      const pressable = target.matches('button, a, [role="button"]') && e.key === ' ';
      if (!inField && !pressable && e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
        input.current?.focus();
        return;
      }
      // A link, button or other control keeps its own Enter and arrows (a link of the navigation
      // followed by the keyboard must not open the selected row instead).
      const control = target.closest('a, button, input, select, textarea, [role="button"], [role="columnheader"]');
      if (control && !inSearch) return;
      const total = handle.total;
      const step = { ArrowDown: 1, ArrowUp: -1, PageDown: 20, PageUp: -20 }[e.key];
      const current = selectedNow.current;
      if (step !== undefined && total > 0) {
        e.preventDefault();
        const next = Math.max(0, Math.min(total - 1, (current < 0 ? -1 : current) + step));
        selectedNow.current = next;
        setSelected(next);
      } else if (e.key === 'Enter' && current >= 0) {
        const row = handle.row(current);
        if (row) {
          e.preventDefault();
          activate(row, e.ctrlKey);
        }
      } else if (e.key === 'Escape' && inSearch) {
        setSelected(-1);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [selected]);

  const annotate = async (action: () => Promise<unknown>) => {
    setNotice('');
    try {
      await action();
    } catch (e) {
      setNotice((e as Error).message);
    }
    loadNotes();
    await forcedRefresh();
  };

  const serverOf = (row: SearchResultItem) => notes?.local_server_name || row.server_name;
  const columns: Column<SearchResultItem, SortBy>[] = [
    {
      id: 'name',
      title: 'Name',
      sortKey: 'name',
      className: 'c-name',
      render: (row) => (
        <>
          <span class="kind">
            <RowIcon row={row} />
          </span>
          {row.pinned && (
            <span class="pin-mark" title="Pinned">
              <PinIcon title="Pinned" />
            </span>
          )}
          {row.group && <span class="swatch" title={row.group.name} style={{ background: row.group.color }} />}
          <span class="name-text">
            <Highlighted text={row.name} ranges={row.hl?.name} />
          </span>
          {notes?.local_server_name && row.server_name !== notes.local_server_name && (
            <span class="server-badge" title={`On ${row.server_name}`}>
              {row.server_name}
            </span>
          )}
        </>
      ),
    },
    {
      id: 'path',
      title: 'Path',
      sortKey: 'full_path',
      className: 'c-path',
      // Isolated, so a narrow window can cut the path at its start and keep the end in view.
      render: (row) => (
        <bdi>
          <Highlighted text={row.full_path} ranges={row.hl?.full_path} />
        </bdi>
      ),
    },
    { id: 'ext', title: 'Type', sortKey: 'ext', className: 'c-ext', render: (row) => (row.folder ? 'folder' : extensionOf(row.name)) },
    { id: 'size', title: 'Size', sortKey: 'size', className: 'c-size', render: (row) => formatBytes(row.size) },
    { id: 'modified', title: 'Modified', sortKey: 'modified', className: 'c-modified', render: (row) => formatTicks(row.modified) },
    {
      id: 'file',
      title: '',
      className: 'c-file',
      render: (row) =>
        row.folder && !peerOf(row, actions.localName) ? (
          <span
            class="drop-target"
            onDragOver={(e) => e.preventDefault()}
            onDrop={(e) => {
              e.preventDefault();
              e.stopPropagation();
              if (e.dataTransfer) dropOnFolder(row, e.dataTransfer);
            }}
          >
            <button
              class="link"
              aria-label={`${previewPath === row.full_path ? 'Hide' : 'Preview'} ${row.name}`}
              aria-expanded={previewPath === row.full_path}
              onClick={(e) => {
                e.stopPropagation();
                setDropped(null);
                setPreviewPath(previewPath === row.full_path ? null : row.full_path);
              }}
            >
              {previewPath === row.full_path ? 'Hide' : 'Preview'}
            </button>
          </span>
        ) : null,
    },
    {
      id: 'do',
      title: '',
      className: 'c-do',
      render: (row) => <HitActions hit={row} actions={actions} notify={setNotice} compact />,
    },
  ];
  if (notes?.enabled) {
    columns.push({
      id: 'actions',
      title: '',
      className: 'c-actions',
      render: (row) =>
        row.is_local ? (
          <>
            <button
              class="link"
              aria-label={row.pinned ? 'Unpin' : 'Pin'}
              title={row.pinned ? 'Unpin' : 'Pin'}
              onClick={(e) => {
                e.stopPropagation();
                annotate(() => api.pin(serverOf(row), row.full_path, !row.pinned));
              }}
            >
              {row.pinned ? 'Unpin' : 'Pin'}
            </button>
            <select
              aria-label="Group"
              value={row.group?.id ?? ''}
              onClick={(e) => e.stopPropagation()}
              onChange={(e) => {
                const id = e.currentTarget.value;
                annotate(() => api.assignGroup(serverOf(row), row.full_path, id === '' ? null : id));
              }}
            >
              <option value="">No group</option>
              {notes.groups.map((g) => (
                <option value={g.id}>{g.name}</option>
              ))}
            </select>
          </>
        ) : null,
    });
  }

  return (
    <div class="search-page">
      <h1 class="visually-hidden">Search</h1>
      <div class="search-bar">
        <input
          ref={input}
          class="search-input"
          type="search"
          aria-label="Search"
          placeholder="Type to search file and folder names"
          autofocus
          value={form.text}
          onInput={(e) => {
            const text = e.currentTarget.value;
            noteTyped(text, e.timeStamp || performance.now());
            set('text', text);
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
        <select aria-label="Highlight" value={form.highlight} onChange={(e) => set('highlight', e.currentTarget.value as HighlightMode | 'off')}>
          <option value="match">Highlight matches</option>
          <option value="literal">Highlight literal text</option>
          <option value="off">No highlight</option>
        </select>
        <button onClick={() => setShowOptions((s) => !s)} aria-expanded={showOptions}>
          Options
        </button>
        <button onClick={forcedRefresh} title="Search again from the current index">
          Refresh
        </button>
        {desktopClipboard && (
          <>
            <button onClick={() => toClipboard(1)} disabled={selected < 0} title="Copy the selected file to paste it in a file manager">
              Copy file
            </button>
            <button onClick={() => toClipboard(2)} disabled={selected < 0} title="Cut the selected file to paste it in a file manager">
              Cut file
            </button>
            <button onClick={pasteImage} disabled={selected < 0} title="Save the image on the clipboard into the selected folder">
              Paste image
            </button>
          </>
        )}
      </div>
      {!built.ok && <ExpressionProblem text={form.text} message={built.message} at={built.at} />}
      <Notice notice={notice} error={sizeProblem} />
      {partialDrives.length > 0 && (
        <Notice
          testId="live-partial"
          notice={`Live updates are partial: some changes on disk do not reach the results until the next start. ${partialDrives
            .map((d) => `${d.root}: ${d.reason || 'not followed'}.`)
            .join(' ')}`}
        />
      )}
      {showOptions && (
        <div class="options">
          <fieldset>
            <legend>Match</legend>
            <label>
              <input type="checkbox" checked={form.caseSensitive} onChange={(e) => set('caseSensitive', e.currentTarget.checked)} />
              Match case
            </label>
            {form.mode === 'wildcard' &&
              WILDCARD_OPTIONS.map(([key, title, hint]) => (
                <label title={hint}>
                  <input
                    type="checkbox"
                    checked={form.wildcard[key]}
                    onChange={(e) => set('wildcard', { ...form.wildcard, [key]: e.currentTarget.checked })}
                  />
                  {title}
                </label>
              ))}
          </fieldset>
          <fieldset>
            <legend>Entries</legend>
            <select aria-label="Kind" value={form.kind} onChange={(e) => set('kind', Number(e.currentTarget.value) as 0 | 1 | 2)}>
              <option value={0}>Files and folders</option>
              <option value={1}>Folders only</option>
              <option value={2}>Files only</option>
            </select>
            {form.kind === 2 && (
              <input aria-label="Extensions" placeholder="Extensions: pdf, txt" value={form.ext} onInput={(e) => set('ext', e.currentTarget.value)} />
            )}
            <span class="range">
              Size
              {sizeField('Smallest size', 'sizeMin')}
              to
              {sizeField('Largest size', 'sizeMax')}
              <select aria-label="Size unit" value={form.sizeUnit} onChange={(e) => set('sizeUnit', e.currentTarget.value as SizeUnit)}>
                {(['B', 'KB', 'MB', 'GB'] as const).map((u) => (
                  <option value={u}>{u}</option>
                ))}
              </select>
            </span>
            <span class="range">
              Modified
              <input type="date" aria-label="Modified from" value={form.dateFrom} onInput={(e) => set('dateFrom', e.currentTarget.value)} />
              to
              <input type="date" aria-label="Modified until" value={form.dateTo} onInput={(e) => set('dateTo', e.currentTarget.value)} />
            </span>
          </fieldset>
          <fieldset>
            <legend>Order</legend>
            <label>
              <input type="checkbox" checked={form.pinFirst} onChange={(e) => set('pinFirst', e.currentTarget.checked)} />
              Pinned first
            </label>
            <label>
              <input type="checkbox" checked={form.useGroups} onChange={(e) => set('useGroups', e.currentTarget.checked)} />
              Show groups
            </label>
          </fieldset>
          <fieldset>
            <legend>Drives</legend>
            <ScopePicker chosen={form.drives} onChange={(d) => set('drives', d)} />
          </fieldset>
          <AnnotationsPanel state={notes} onChanged={() => { loadNotes(); forcedRefresh(); }} />
        </div>
      )}
      <ResultList<SearchResultItem, SortBy>
        label="Search results"
        queryKey={queryKey}
        timingKey={form.text}
        fetchPage={fetchPage}
        columns={columns}
        sortKey={form.sortBy}
        sortAsc={form.sortAsc}
        onSort={(key, asc) => setForm((f) => ({ ...f, sortBy: key, sortAsc: asc }))}
        selected={selected}
        onSelect={setSelected}
        onActivate={activate}
        rowClass={(row) => (row.pinned ? 'pinned' : '')}
        handle={handle}
        stale={!built.ok}
      />
      {previewPath !== null && (
        <FolderPreviewPanel path={previewPath} dropped={dropped} onClose={() => setPreviewPath(null)} onUploaded={forcedRefresh} />
      )}
    </div>
  );
}


