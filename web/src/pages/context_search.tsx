// The context-search window's page: the session that the context hot key captured (the file
// dialog or file manager it points at), a filter whose matches are marked (also through the pinyin
// spelling of Chinese text), the text recognised in the captured window, which the user can point
// at on screen, and the window's own controls: pin on top, full or compact layout, close.
//
// It runs only inside the desktop program, whose commands do the work; in a browser it says so.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Highlighted } from '../components/highlighted';
import { api } from '../lib/api';
import { ContextControlsPanel } from './context_controls';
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

function ContextSearchFrame({ bridge }: { bridge: DesktopBridge }) {
  const [session, setSession] = useState<ContextSession | null>(null);
  const [query, setQuery] = useState('');
  const [ocr, setOcr] = useState<ContextInspection<ContextText> | null>(null);
  const [spans, setSpans] = useState<number[][] | null>(null);
  const [error, setError] = useState('');
  const [pinned, setPinned] = useState(false);
  const [layout, setLayout] = useState<Layout>(localStorage.getItem(LAYOUT_KEY) === 'compact' ? 'compact' : 'full');
  const [located, setLocated] = useState<string | null>(null);
  const [folders, setFolders] = useState<ContextOpenFolders | null>(null);
  const [folderSpans, setFolderSpans] = useState<number[][] | null>(null);
  const [target, setTarget] = useState('');
  const [notice, setNotice] = useState('');
  const seq = useRef(0);
  const folderSeq = useRef(0);
  const input = useRef<HTMLInputElement>(null);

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

  // The recognised text of the captured window, asked for once per session.
  useEffect(() => {
    if (!session) return;
    let live = true;
    setOcr({ kind: 'ocr', status: 'pending', rows: [], message: null });
    bridge.invoke<ContextInspection<ContextText>>('get_context_inspection', { session_id: session.session_id, kind: 'ocr' }).then(
      (part) => live && setOcr(part),
      (e) => live && setOcr({ kind: 'ocr', status: 'failed', rows: [], message: contextErrorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [session?.session_id]);

  // The folders open in file managers (a dialog session's own folders first), read again on demand.
  const loadFolders = (refresh: boolean) => {
    if (!session || session.mode === 'unsupported') return;
    const id = session.session_id;
    bridge.invoke<ContextOpenFolders>('list_context_open_folders', { session_id: id, refresh }).then(
      (f) => session?.session_id === id && setFolders(f),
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

  // A folder or file chosen for a file dialog: a folder the dialog itself listed is switched to,
  // anything else is put into the dialog (a file with its name filled in).
  const choose = (path: string, isFolder: boolean) => {
    if (!session) return;
    setError('');
    setNotice('');
    const id = session.session_id;
    const listed = session.open_paths.some((p) => p.replace(/[\\/]+$/, '') === path.replace(/[\\/]+$/, ''));
    const done =
      session.mode === 'switch_paths' || (isFolder && listed)
        ? bridge.invoke('switch_context_path', { session_id: id, path, keep_open: false })
        : bridge.invoke('apply_context_selection', { session_id: id, path, is_folder: isFolder, confirm: !isFolder, keep_open: false });
    done.then(
      () => setNotice(`Sent to the dialog: ${path}`),
      (e) => setError(contextErrorText(e)),
    );
  };

  // Open or show an item in the file manager the context came from; when the program leaves it to
  // the page, the daemon opens or shows it.
  const act = (path: string, isFolder: boolean, how: 'open' | 'locate') => {
    if (!session) return;
    setError('');
    setNotice('');
    bridge.invoke<boolean>(how === 'open' ? 'open_context_item' : 'locate_context_item', { session_id: session.session_id, path, is_folder: isFolder }).then(
      async (handled) => {
        if (!handled) await (how === 'open' ? api.openFile(path) : api.locate(path));
        setNotice(how === 'open' ? `Opened ${path}` : `Shown ${path}`);
      },
      (e) => setError(contextErrorText(e)),
    );
  };

  // The spans of the shown texts, asked again as the user types; a late answer for an older query
  // is dropped.
  const rows = ocr?.rows ?? [];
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

  return (
    <section class={`context-search layout-${layout}`} aria-label="Context search">
      <header class="context-bar">
        <input
          ref={input}
          type="search"
          data-search-input
          placeholder="Filter"
          aria-label="Filter"
          value={query}
          onInput={(e) => setQuery(e.currentTarget.value)}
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
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {!session ? (
        <p class="muted">No context session: press Alt+Q over a file dialog or a file manager.</p>
      ) : (
        <>
          <p class="context-target">
            <strong>{session.title || 'Captured window'}</strong>
            {session.scope_path && <span class="muted"> {session.scope_path}</span>}
          </p>
          {session.mode === 'unsupported' ? (
            <p class="muted" role="status">
              {session.message ?? 'This window offers nothing to search in.'}
            </p>
          ) : (
            <>
              <h3>Open folders</h3>
              {folders?.message && <p class="muted">{folders.message}</p>}
              {notice && (
                <p class="muted" role="status" data-testid="context-notice">
                  {notice}
                </p>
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
          <ContextControlsPanel bridge={bridge} sessionId={session.session_id} />
        </>
      )}
    </section>
  );
}
