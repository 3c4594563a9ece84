// The context-search window's page: the session that the context hot key captured (the file
// dialog or file manager it points at) and a search of the name index as the user types, the
// entries inside the captured window's own folders first; the one picked (arrows and Enter, or a
// click) goes into the dialog, or is shown in the file manager the context came from, or, where the
// window cannot take it, in a new file-manager window. Below the search the same letters filter
// and mark (also through the pinyin spelling of Chinese text) the window's open folders and the
// text recognised in it, which the user can point at on screen; then the window's controls.
// The window's own buttons: pin on top, full or compact layout, close.
//
// It runs only inside the desktop program, whose commands do the work; in a browser it says so.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Highlighted } from '../components/highlighted';
import { api } from '../lib/api';
import { ContextControlsPanel, INSPECTION_DELAY_MS } from './context_controls';
import { parentOf, plainPath, searchNames, shownRecognisedText, type NameHit } from './context_names';
import { desktopBridge, type DesktopBridge } from '../lib/desktop';

export interface ContextSession {
  session_id: string;
  mode: 'search' | 'switch_paths' | 'dialog_search' | 'unsupported';
  title: string;
  scope_path: string | null;
  open_paths: string[];
  message: string | null;
  source_app: string | null;
  switch_supported: boolean;
}

export interface ContextOpenPath {
  path: string;
  search_pinyin: string;
  search_pinyin_initials: string;
}

export interface ContextOpenFolders {
  session_id: string;
  rows: ContextOpenPath[];
  message: string | null;
}

export interface ContextText {
  id: string;
  text: string;
  search_pinyin: string;
  search_pinyin_initials: string;
  confidence: number;
  bounds: { x: number; y: number; width: number; height: number };
}

interface ContextInspection<Row> {
  kind: 'controls' | 'ocr';
  status: 'deferred' | 'pending' | 'ready' | 'unavailable' | 'failed';
  rows: Row[];
  message: string | null;
}

export type Layout = 'full' | 'compact';
const LAYOUT_KEY = 'vandrelle.context-layout';
const TARGET_FAILED = 'CONTEXT_TARGET_FAILED: ';

// An error of a command as the user reads it: a failure on the target window without its prefix.
export function contextErrorText(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  return text.startsWith(TARGET_FAILED) ? text.slice(TARGET_FAILED.length) : text;
}

// The marked spans of each text for the query; texts without spans are filtered out by the caller.
// Answers null for an empty query (nothing filtered, nothing marked).
async function matchSpans(bridge: DesktopBridge, query: string, texts: string[]): Promise<number[][] | null> {
  if (query.trim() === '' || texts.length === 0) return null;
  return bridge.invoke<number[][]>('highlight_context_texts', { query, pinyin: true, initials: true, texts });
}

export function ContextSearchPage() {
  const bridge = desktopBridge();
  if (!bridge) {
    return (
      <section class="context-search" aria-label="Context search">
        <p class="muted">Context search runs inside the Vandrelle desktop program: press Alt+Q over a file dialog or a file manager.</p>
      </section>
    );
  }
  return <ContextSearchFrame bridge={bridge} />;
}

// What a picked entry does for each kind of session, in the words the page shows before it.
function pickHint(session: ContextSession): string {
  switch (session.mode) {
    case 'dialog_search':
    case 'switch_paths':
      return 'Enter puts the file or folder into the dialog; a folder keeps the file name you typed there.';
    case 'search':
      return 'Enter shows the file or folder in the file manager the search came from.';
    default:
      return 'This window cannot take a path from here: Enter opens the file or folder in a new file-manager window.';
  }
}

function ContextSearchFrame({ bridge }: { bridge: DesktopBridge }) {
  const [session, setSession] = useState<ContextSession | null>(null);
  const [query, setQuery] = useState('');
  const [ocr, setOcr] = useState<ContextInspection<ContextText> | null>(null);
  const [spans, setSpans] = useState<number[][] | null>(null);
  const [error, setError] = useState('');
  const [fallback, setFallback] = useState<string | null>(null);
  const [pinned, setPinned] = useState(false);
  const [layout, setLayout] = useState<Layout>(localStorage.getItem(LAYOUT_KEY) === 'compact' ? 'compact' : 'full');
  const [located, setLocated] = useState<string | null>(null);
  const [folders, setFolders] = useState<ContextOpenFolders | null>(null);
  const [folderSpans, setFolderSpans] = useState<number[][] | null>(null);
  const [target, setTarget] = useState('');
  const [notice, setNotice] = useState('');
  const [hits, setHits] = useState<NameHit[]>([]);
  const [searched, setSearched] = useState('');
  const [searchError, setSearchError] = useState('');
  const [active, setActive] = useState(0);
  const seq = useRef(0);
  const folderSeq = useRef(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const hitsRef = useRef<NameHit[]>([]);
  const searchedRef = useRef('');

  // The session handed to this window by the hot key, taken when the page starts and whenever the
  // window is shown again.
  useEffect(() => {
    const take = () =>
      bridge.invoke<ContextSession | null>('take_pending_context_session', { window_label: 'contextsearch' }).then(
        (s) => {
          if (!s) return;
          setSession(s);
          setOcr(null);
          setQuery('');
          setHits([]);
          setSearched('');
          setError('');
          setFallback(null);
          input.current?.focus();
        },
        (e) => setError(contextErrorText(e)),
      );
    void take();
    void bridge.invoke('initialize_context_window_geometry', { mode: layout, legacy_sizes: null }).catch(() => undefined);
    void bridge.invoke<boolean>('plugin:window|is_always_on_top', {}).then(setPinned, () => undefined);
    const shown = (e: Event) => {
      if ((e as CustomEvent<{ visible: boolean }>).detail.visible) void take();
    };
    window.addEventListener('vandrelle-window-visibility', shown);
    return () => window.removeEventListener('vandrelle-window-visibility', shown);
  }, []);

  // The captured window's controls and recognised text are asked for once the user has been quiet
  // for a moment: reading them costs the machine and the captured window's program work that a
  // pick made meanwhile would wait behind. After a pick the session is over and they are not read.
  const [inspect, setInspect] = useState(false);
  const picked = useRef(false);
  useEffect(() => {
    setInspect(false);
    picked.current = false;
  }, [session?.session_id]);
  useEffect(() => {
    if (!session || inspect) return;
    const timer = setTimeout(() => !picked.current && setInspect(true), INSPECTION_DELAY_MS);
    return () => clearTimeout(timer);
  }, [session?.session_id, query, inspect]);

  // The recognised text of the captured window, asked for once per session.
  useEffect(() => {
    if (!session) return;
    let live = true;
    setOcr({ kind: 'ocr', status: 'pending', rows: [], message: null });
    if (!inspect) return;
    bridge.invoke<ContextInspection<ContextText>>('get_context_inspection', { session_id: session.session_id, kind: 'ocr' }).then(
      (part) => live && setOcr(part),
      (e) => live && setOcr({ kind: 'ocr', status: 'failed', rows: [], message: contextErrorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [session?.session_id, inspect]);

  // The folders open in file managers (a dialog session's own folders first), read again on demand.
  const loadFolders = (refresh: boolean) => {
    if (!session || session.mode === 'unsupported') return;
    const id = session.session_id;
    bridge.invoke<ContextOpenFolders>('list_context_open_folders', { session_id: id, refresh }).then(
      (f) => session?.session_id === id && setFolders({ ...f, rows: f.rows.map((r) => ({ ...r, path: plainPath(r.path) })) }),
      (e) => setError(contextErrorText(e)),
    );
  };
  useEffect(() => {
    setFolders(null);
    setNotice('');
    setTarget('');
    loadFolders(false);
  }, [session?.session_id]);

  const folderRows = folders?.rows ?? [];
  // The captured window's own folders: where its search results come first.
  const windowFolders = session ? [session.scope_path ?? '', ...session.open_paths, ...folderRows.map((r) => r.path)].filter((p) => p !== '') : [];

  // The name index asked as the user types; an answer for older letters is dropped.
  useEffect(() => {
    if (!session) return;
    const text = query.trim();
    if (text === '') {
      setHits([]);
      setSearched('');
      setSearchError('');
      return;
    }
    const stop = new AbortController();
    const timer = setTimeout(() => {
      searchNames(text, windowFolders, stop.signal).then(
        (found) => {
          if (stop.signal.aborted) return;
          if (!found.ok) {
            setSearchError(found.message);
            return;
          }
          setSearchError('');
          // The same letters asked again (the window's folders came in meanwhile) keep the entry
          // the user moved to; new letters start at the first entry.
          setActive((a) => {
            const kept = text === searchedRef.current && hitsRef.current[a] ? found.hits.findIndex((h) => h.path === hitsRef.current[a].path) : -1;
            return kept >= 0 ? kept : 0;
          });
          hitsRef.current = found.hits;
          searchedRef.current = text;
          setHits(found.hits);
          setSearched(text);
        },
        (e) => !stop.signal.aborted && setSearchError(e instanceof Error ? e.message : String(e)),
      );
    }, 40);
    return () => {
      clearTimeout(timer);
      stop.abort();
    };
  }, [query, session?.session_id, folders]);

  useEffect(() => {
    list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [active]);

  useEffect(() => {
    const mine = ++folderSeq.current;
    matchSpans(
      bridge,
      query,
      folderRows.map((r) => r.path),
    ).then(
      (s) => mine === folderSeq.current && setFolderSpans(s),
      (e) => mine === folderSeq.current && setError(contextErrorText(e)),
    );
  }, [query, folders]);

  // A failure on the target window; unless the item itself is gone, a new file-manager window is
  // offered, which works on every desktop.
  const failed = (e: unknown, path: string | null) => {
    const text = contextErrorText(e);
    setError(text);
    setFallback(/no longer exists|does not exist|is empty/i.test(text) ? null : path);
  };

  // A folder or file chosen for a file dialog: a folder the dialog itself listed is switched to,
  // anything else is put into the dialog (a file with its name filled in). Once it is there the
  // window gets out of the way.
  const choose = (path: string, isFolder: boolean) => {
    if (!session) return;
    setError('');
    setFallback(null);
    setNotice('');
    const id = session.session_id;
    const listed = session.open_paths.some((p) => p.replace(/[\\/]+$/, '') === path.replace(/[\\/]+$/, ''));
    const done =
      session.mode === 'switch_paths' || (isFolder && listed)
        ? bridge.invoke('switch_context_path', { session_id: id, path, keep_open: false })
        : bridge.invoke('apply_context_selection', { session_id: id, path, is_folder: isFolder, confirm: !isFolder, keep_open: false });
    done.then(
      () => {
        setNotice(`Sent to the dialog: ${path}`);
        void bridge.invoke('hide_context_window', {}).catch(() => undefined);
      },
      (e) => failed(e, path),
    );
  };

  // Open or show an item in the file manager the context came from; when the program leaves it to
  // the page, the daemon opens or shows it.
  const act = (path: string, isFolder: boolean, how: 'open' | 'locate') => {
    if (!session) return;
    setError('');
    setFallback(null);
    setNotice('');
    bridge.invoke<boolean>(how === 'open' ? 'open_context_item' : 'locate_context_item', { session_id: session.session_id, path, is_folder: isFolder }).then(
      async (handled) => {
        if (!handled) await (how === 'open' ? api.openFile(path) : api.locate(path));
        setNotice(how === 'open' ? `Opened ${path}` : `Shown ${path}`);
      },
      (e) => failed(e, path),
    );
  };

  // What works on every desktop: the item shown in a new file-manager window by the daemon.
  const inNewWindow = (path: string) => {
    setError('');
    setFallback(null);
    api.locate(path).then(
      () => setNotice(`Shown in a new file-manager window: ${path}`),
      (e) => setError(e instanceof Error ? e.message : String(e)),
    );
  };

  const pick = (hit: NameHit) => {
    if (!session) return;
    picked.current = true;
    if (session.mode === 'dialog_search' || session.mode === 'switch_paths') choose(hit.path, hit.folder);
    else if (session.mode === 'search') act(hit.path, hit.folder, hit.folder ? 'open' : 'locate');
    else inNewWindow(hit.path);
  };

  const onSearchKey = (e: KeyboardEvent) => {
    const step = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10 }[e.key];
    if (step !== undefined && hits.length > 0) {
      e.preventDefault();
      setActive((a) => Math.max(0, Math.min(hits.length - 1, a + step)));
    } else if (e.key === 'Enter' && hits[active]) {
      e.preventDefault();
      pick(hits[active]);
    } else if (e.key === 'Escape' && query !== '') {
      // The first Escape clears the search; the next one closes the window.
      e.preventDefault();
      setQuery('');
    }
  };

  // The spans of the shown texts, asked again as the user types; a late answer for an older query
  // is dropped.
  const rows = shownRecognisedText(ocr?.rows ?? []);
  useEffect(() => {
    const mine = ++seq.current;
    matchSpans(
      bridge,
      query,
      rows.map((r) => r.text),
    ).then(
      (s) => mine === seq.current && setSpans(s),
      (e) => mine === seq.current && setError(contextErrorText(e)),
    );
  }, [query, ocr]);

  const locate = (row: ContextText) => {
    if (!session) return;
    setError('');
    setLocated(row.id);
    bridge
      .invoke('highlight_context_ocr_region', { session_id: session.session_id, item_id: row.id, keep_open: true, activate_target: true })
      .catch((e) => setError(contextErrorText(e)));
  };

  const togglePin = () => {
    const next = !pinned;
    bridge.invoke('plugin:window|set_always_on_top', { value: next }).then(
      () => setPinned(next),
      (e) => setError(contextErrorText(e)),
    );
  };

  const switchLayout = () => {
    const next: Layout = layout === 'full' ? 'compact' : 'full';
    localStorage.setItem(LAYOUT_KEY, next);
    setLayout(next);
    bridge.invoke('set_context_window_layout_mode', { mode: next }).catch((e) => setError(contextErrorText(e)));
  };

  const close = () => {
    bridge.invoke('hide_context_window', {}).catch((e) => setError(contextErrorText(e)));
  };

  const shown = rows.map((row, i) => ({ row, spans: spans ? spans[i] ?? [] : undefined })).filter((r) => !spans || r.spans!.length > 0);
  const hitId = (i: number) => `context-hit-${i}`;

  return (
    <section class={`context-search layout-${layout}`} aria-label="Context search">
      <header class="context-bar">
        <input
          ref={input}
          type="search"
          data-search-input
          placeholder="Type part of a file or folder name"
          aria-label="Search files and folders"
          role="combobox"
          aria-expanded={hits.length > 0}
          aria-controls="context-hits"
          aria-activedescendant={hits.length > 0 ? hitId(active) : undefined}
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
          onKeyDown={onSearchKey}
        />
        <button class={pinned ? 'active' : ''} aria-pressed={pinned} onClick={togglePin} title="Keep this window on top">
          Pin
        </button>
        <button onClick={switchLayout} aria-label={layout === 'full' ? 'Compact layout' : 'Full layout'}>
          {layout === 'full' ? 'Compact' : 'Full'}
        </button>
        <button onClick={close} aria-label="Close">
          Close
        </button>
      </header>
      {error && (
        <div class="error" role="alert">
          {error}
          {fallback && (
            <>
              {' '}
              <button class="link" onClick={() => inNewWindow(fallback)}>
                Open the folder in a new file-manager window
              </button>
            </>
          )}
        </div>
      )}
      {notice && (
        <p class="muted" role="status" data-testid="context-notice">
          {notice}
        </p>
      )}
      {!session ? (
        <p class="muted">No context session: press Alt+Q over a file dialog or a file manager.</p>
      ) : (
        <>
          <p class="context-target">
            <strong>{session.title || 'Captured window'}</strong>
            {session.scope_path && <span class="muted"> {plainPath(session.scope_path)}</span>}
          </p>
          {session.mode === 'unsupported' && (
            <p class="muted" role="status">
              {session.message ?? 'This window offers nothing to search in.'}
            </p>
          )}
          <p class="muted context-hint">{pickHint(session)}</p>
          {searchError && <p class="error">{searchError}</p>}
          {query.trim() !== '' && searched === query.trim() && hits.length === 0 && !searchError && (
            <p class="muted">No file or folder name contains “{searched}”.</p>
          )}
          <ul ref={list} id="context-hits" class="context-hits" role="listbox" aria-label="Matching files and folders">
            {hits.map((hit, i) => (
              <li
                id={hitId(i)}
                role="option"
                aria-selected={i === active}
                class={`${i === active ? 'active' : ''}${hit.inWindow ? ' in-window' : ''}`}
                onMouseMove={() => i !== active && setActive(i)}
                onClick={() => pick(hit)}
                title={hit.path}
              >
                <span class="context-hit-kind">{hit.folder ? 'Folder' : 'File'}</span>
                <span class="context-hit-name">
                  <Highlighted text={hit.name} ranges={hit.marks} />
                </span>
                <span class="muted context-hit-folder">{parentOf(hit.path)}</span>
              </li>
            ))}
          </ul>
          {session.mode !== 'unsupported' && (
            <>
              <h3>Open folders</h3>
              {folders?.message && <p class="muted">{folders.message}</p>}
              {folders && folders.rows.length === 0 && !folders.message && (
                <p class="muted">No file-manager window has a folder open.</p>
              )}
              <ul class="context-rows" aria-label="Open folders">
                {folderRows
                  .map((row, i) => ({ row, marks: folderSpans ? folderSpans[i] ?? [] : undefined }))
                  .filter((r) => !folderSpans || r.marks!.length > 0)
                  .map(({ row, marks }) => (
                    <li>
                      {session.mode === 'search' ? (
                        <>
                          <Highlighted text={row.path} ranges={marks} />{' '}
                          <button onClick={() => act(row.path, true, 'open')} aria-label={`Open ${row.path}`}>
                            Open
                          </button>
                          <button onClick={() => act(row.path, true, 'locate')} aria-label={`Locate ${row.path}`}>
                            Locate
                          </button>
                        </>
                      ) : (
                        <button class="link" onClick={() => choose(row.path, true)} title="Show this folder in the dialog">
                          <Highlighted text={row.path} ranges={marks} />
                        </button>
                      )}
                    </li>
                  ))}
              </ul>
              <button onClick={() => loadFolders(true)}>Refresh folders</button>
              {session.mode === 'dialog_search' && (
                <form
                  class="context-path"
                  onSubmit={(e) => {
                    e.preventDefault();
                    const path = target.trim();
                    if (path) choose(path, path.endsWith('/'));
                  }}
                >
                  <input aria-label="Path for the dialog" placeholder="/folder/file name" value={target} onInput={(e) => setTarget(e.currentTarget.value)} />
                  <button type="submit">Put into dialog</button>
                </form>
              )}
            </>
          )}
          <h3>Text in the window</h3>
          {ocr?.status === 'pending' && <p class="muted" role="status">Recognising text…</p>}
          {ocr && ocr.status !== 'pending' && ocr.status !== 'ready' && (
            <p class="muted" role="status">
              {ocr.message ?? 'No text could be recognised.'}
            </p>
          )}
          {ocr?.status === 'ready' && rows.length === 0 && <p class="muted">No text was recognised in this window.</p>}
          <ul class="context-rows" aria-label="Recognised text">
            {shown.map(({ row, spans: marks }) => (
              <li class={located === row.id ? 'selected' : ''}>
                <button class="link" onClick={() => locate(row)} title="Show it on screen">
                  <Highlighted text={row.text} ranges={marks} />
                </button>
              </li>
            ))}
          </ul>
          <ContextControlsPanel bridge={bridge} sessionId={session.session_id} active={inspect} />
        </>
      )}
    </section>
  );
}
