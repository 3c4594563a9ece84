// Browser bookmarks: one ranked, highlighted list over the bookmarks of every browser profile of
// this machine and of the servers it is logged in to, with each site's icon, the sources that failed
// to read, and a view of every source. A bookmark opens in its own browser profile or in the default
// browser, on the desktop of the server it belongs to. The list follows the search field as it is
// typed, as the other searches do.
import { useEffect, useRef, useState } from 'preact/hooks';
import { bookmarkApi } from '../lib/api';
import { ExpressionProblem } from '../components/expression_problem';
import { normaliseSimple } from '../lib/expression';
import { splitHighlights } from '../lib/highlight';
import { WILDCARD_OPTIONS } from '../lib/labels';
import type {
  BookmarkHit,
  BookmarkSearchRequest,
  BookmarkSearchResponse,
  BookmarkSortBy,
  BookmarkSource,
  BookmarkSourcesResponse,
  BookmarkWildcardParam,
} from '../lib/types';
import { Notice } from '../components/notice';

const PAGE_SIZE = 50;
const ICON_LOOKUPS_AT_ONCE = 3;

const SORTS: [BookmarkSortBy, string][] = [
  ['relevance', 'Relevance'],
  ['title', 'Title'],
  ['url', 'Address'],
  ['folder', 'Folder'],
  ['sources', 'Browsers'],
  ['time', 'Last used'],
];

// The pause after a keystroke before the list follows it.
const TYPING_PAUSE_MS = 150;

const NO_FLAGS: BookmarkWildcardParam = {
  match_prefix: false,
  match_suffix: false,
  match_whole_word: false,
  match_diacritics: false,
  ignore_punctuation: false,
  ignore_whitespace: false,
};

function Marked({ text, ranges, label }: { text: string; ranges?: number[]; label?: string }) {
  return (
    <span aria-label={label}>
      {splitHighlights(text, ranges).map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </span>
  );
}

function originOf(url: string): string | null {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.origin : null;
  } catch {
    return null;
  }
}

// Site icons: one lookup per origin, at most three at a time, kept for the page's life.
function useFavicons(hits: BookmarkHit[]): Record<string, string | null> {
  const [icons, setIcons] = useState<Record<string, string | null>>({});
  const asked = useRef(new Set<string>());
  useEffect(() => {
    const wanted: [string, string][] = [];
    for (const h of hits) {
      const origin = originOf(h.url);
      if (origin && !asked.current.has(origin)) {
        asked.current.add(origin);
        wanted.push([origin, h.url]);
      }
    }
    let next = 0;
    const worker = async () => {
      while (next < wanted.length) {
        const [origin, url] = wanted[next++];
        const icon = await bookmarkApi.favicon(url).catch(() => null);
        setIcons((old) => ({ ...old, [origin]: icon }));
      }
    };
    for (let i = 0; i < ICON_LOOKUPS_AT_ONCE; i++) void worker();
  }, [hits]);
  return icons;
}

function SourcesView() {
  const [reply, setReply] = useState<BookmarkSourcesResponse | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    bookmarkApi.sources().then(setReply, (e: Error) => setError(e.message));
  }, []);
  if (error) return <Notice error={error} />;
  if (!reply) return <p role="status">Looking for browser profiles…</p>;
  return (
    <section aria-label="Bookmark sources">
      <p>Default browser here: {reply.default_browser ?? 'unknown'}</p>
      <table class="bookmark-sources">
        <thead>
          <tr>
            <th>Server</th>
            <th>Browser</th>
            <th>Profile</th>
            <th>Folder</th>
            <th>Bookmarks</th>
            <th>State</th>
          </tr>
        </thead>
        <tbody>
          {reply.sources.map((row) => (
            <tr key={`${row.source.server_name}:${row.source.id}`} aria-label={`${row.source.browser_label} ${row.source.profile_name}`}>
              <td>{row.source.server_name || '(this computer)'}</td>
              <td>
                {row.source.browser_label} ({row.source.install})
              </td>
              <td>
                {row.source.profile_name}
                {row.source.is_last_used_profile ? ' ★' : ''}
              </td>
              <td class="muted">{row.source.profile_path}</td>
              <td>{row.item_count ?? '—'}</td>
              <td>{row.available ? (row.cached ? 'Read' : 'Not read yet') : `Unavailable: ${row.error?.message ?? ''}`}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {(reply.server_errors ?? []).map((e) => (
        <p key={e.server_name} class="error" role="alert">
          {e.server_name}: {e.code} — {e.message}
        </p>
      ))}
    </section>
  );
}

export function BookmarksPage() {
  const [text, setText] = useState('');
  const [mode, setMode] = useState<'wildcard' | 'regex'>('wildcard');
  const [caseSensitive, setCaseSensitive] = useState(false);
  const [flags, setFlags] = useState<BookmarkWildcardParam>(NO_FLAGS);
  const [plugins, setPlugins] = useState({ plain: true, pinyin: false, initials: false });
  const [searchBy, setSearchBy] = useState<BookmarkSearchRequest['search_by']>('all');
  const [sortBy, setSortBy] = useState<BookmarkSortBy>('relevance');
  const [sortAsc, setSortAsc] = useState(false);
  const [reply, setReply] = useState<BookmarkSearchResponse | null>(null);
  const [error, setError] = useState('');
  const [problem, setProblem] = useState<{ message: string; at?: number } | null>(null);
  const [notice, setNotice] = useState('');
  const [busy, setBusy] = useState(false);
  // Replies come back in any order while the person types: only the latest request's is shown.
  const latest = useRef(0);
  const [view, setView] = useState<'search' | 'sources'>('search');
  const icons = useFavicons(reply?.data ?? []);

  const run = (start: number) => {
    let query = text;
    setProblem(null);
    if (mode === 'wildcard' && text.trim()) {
      const converted = normaliseSimple(text);
      if (!converted.ok) {
        setProblem({ message: converted.message, at: converted.at });
        return;
      }
      query = converted.text;
    }
    const contentPlugin = [plugins.plain ? '' : null, plugins.pinyin ? 'pinyin' : null, plugins.initials ? 'pinyin_first_letter' : null].filter(
      (p): p is string => p !== null,
    );
    const request: BookmarkSearchRequest = {
      query,
      content_plugin: contentPlugin.length ? contentPlugin : null,
      sort_by: sortBy,
      sort_asc: sortAsc,
      mode,
      search_by: searchBy,
      case_sensitive: caseSensitive,
      wildcard_param: mode === 'wildcard' ? flags : null,
      start,
      end: start + PAGE_SIZE - 1,
      highlight: true,
    };
    const mine = ++latest.current;
    setBusy(true);
    setError('');
    setNotice('');
    bookmarkApi
      .search(request)
      .then(
        (r) => mine === latest.current && setReply(r),
        (e: Error) => {
          if (mine !== latest.current) return;
          setReply(null);
          setError(e.message);
        },
      )
      .finally(() => mine === latest.current && setBusy(false));
  };

  // As you type: each change of the text or an option searches again after a short pause; an
  // emptied field empties the list.
  useEffect(() => {
    if (view !== 'search') return;
    if (!text.trim()) {
      latest.current++;
      setReply(null);
      setProblem(null);
      setBusy(false);
      return;
    }
    const timer = window.setTimeout(() => run(0), TYPING_PAUSE_MS);
    return () => window.clearTimeout(timer);
  }, [text, mode, caseSensitive, flags, plugins, searchBy, sortBy, sortAsc, view]);

  const sourceLabel = (hit: BookmarkHit, id: string): string => {
    const s: BookmarkSource | undefined = reply?.sources.find((x) => x.server_name === hit.server_name && x.id === id);
    return s ? `${s.browser_label} · ${s.profile_name}` : id;
  };

  const open = (hit: BookmarkHit, how: 'source' | 'default') => {
    const peer = reply && hit.server_name !== reply.local_server_name ? hit.server_name : undefined;
    bookmarkApi.open(hit.url, hit.preferred_source_id, how, peer).then(
      (r) =>
        setNotice(
          r.opened_with === 'default_fallback'
            ? `Opened in the default browser (${r.source_error ?? 'its browser did not start'}).`
            : `Opened ${hit.title || hit.url}.`,
        ),
      (e: Error) => setNotice(`Could not open it: ${e.message}`),
    );
  };

  const shownFrom = reply && reply.data.length ? reply.start + 1 : 0;
  return (
    <div class="bookmarks">
      <h1>Bookmarks</h1>
      <div role="tablist" aria-label="Bookmark views">
        <button role="tab" aria-selected={view === 'search'} onClick={() => setView('search')}>
          Search
        </button>
        <button role="tab" aria-selected={view === 'sources'} onClick={() => setView('sources')}>
          Sources
        </button>
      </div>
      {view === 'sources' ? (
        <SourcesView />
      ) : (
        <>
          <form
            role="search"
            aria-label="Bookmark search"
            onSubmit={(e) => {
              e.preventDefault();
              run(0);
            }}
          >
            <input
              type="search"
              aria-label="Find bookmarks"
              placeholder="Words in a title, an address or a folder"
              value={text}
              onInput={(e) => setText(e.currentTarget.value)}
            />
            <select aria-label="Match" value={mode} onChange={(e) => setMode(e.currentTarget.value as 'wildcard' | 'regex')}>
              <option value="wildcard">Words and wildcards</option>
              <option value="regex">Regular expression</option>
            </select>
            <select aria-label="Look in" value={searchBy} onChange={(e) => setSearchBy(e.currentTarget.value as BookmarkSearchRequest['search_by'])}>
              <option value="all">Everything</option>
              <option value="title">Titles</option>
              <option value="url">Addresses</option>
              <option value="folder">Folders</option>
            </select>
            <select aria-label="Order" value={sortBy} onChange={(e) => setSortBy(e.currentTarget.value as BookmarkSortBy)}>
              {SORTS.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
            <label>
              <input type="checkbox" checked={sortAsc} onChange={(e) => setSortAsc(e.currentTarget.checked)} /> Ascending
            </label>
            <label>
              <input type="checkbox" checked={caseSensitive} onChange={(e) => setCaseSensitive(e.currentTarget.checked)} /> Match case
            </label>
            {mode === 'wildcard' &&
              WILDCARD_OPTIONS.map(([key, label, hint]) => (
                <label key={key} title={hint}>
                  <input type="checkbox" checked={flags[key]} onChange={(e) => setFlags({ ...flags, [key]: e.currentTarget.checked })} /> {label}
                </label>
              ))}
            <label>
              <input type="checkbox" checked={plugins.plain} onChange={(e) => setPlugins({ ...plugins, plain: e.currentTarget.checked })} /> Text as
              written
            </label>
            <label>
              <input type="checkbox" checked={plugins.pinyin} onChange={(e) => setPlugins({ ...plugins, pinyin: e.currentTarget.checked })} /> Pinyin
            </label>
            <label>
              <input type="checkbox" checked={plugins.initials} onChange={(e) => setPlugins({ ...plugins, initials: e.currentTarget.checked })} />{' '}
              Pinyin initials
            </label>
            <button type="submit" disabled={busy}>
              Search
            </button>
          </form>
          {problem && <ExpressionProblem text={text} message={problem.message} at={problem.at} />}
          <Notice error={error} />
          {notice && <p role="status">{notice}</p>}
          {reply && (
            <>
              <p role="status" data-testid="bookmark-total">
                {reply.total === 0 ? 'No bookmark matches.' : `${shownFrom}–${reply.end + 1} of ${reply.total} bookmarks`}
              </p>
              {(reply.server_errors ?? []).map((e) => (
                <p key={`s:${e.server_name}`} class="error" role="alert">
                  Server {e.server_name}: {e.code} — {e.message}
                </p>
              ))}
              {reply.errors.map((e) => (
                <p key={`e:${e.server_name}:${e.source_id}`} class="warning" role="alert">
                  {e.server_name} {sourceLabelOf(reply, e.server_name, e.source_id)}: {e.message}
                  {e.used_stale_cache ? ' (showing the last copy read)' : ''}
                </p>
              ))}
              <ol class="bookmark-results" aria-label="Bookmarks found" start={shownFrom}>
                {reply.data.map((hit) => {
                  const origin = originOf(hit.url);
                  const icon = origin ? icons[origin] : null;
                  return (
                    <li key={`${hit.server_name}:${hit.id}`} aria-label={hit.title || hit.url}>
                      {icon ? <img class="favicon" src={icon} alt="" width={16} height={16} data-testid="favicon" /> : <span class="favicon" />}
                      <strong>
                        <Marked text={hit.title} ranges={hit.hl?.title} label="Title" />
                      </strong>{' '}
                      <a href={hit.url} rel="noreferrer noopener" target="_blank">
                        <Marked text={hit.url} ranges={hit.hl?.url} label="Address" />
                      </a>
                      {hit.hl?.folder_text && (
                        <div class="muted">
                          <Marked text={hit.hl.folder_text} ranges={hit.hl.folder} label="Folder" />
                        </div>
                      )}
                      <div class="muted">
                        {hit.server_name} · {hit.source_ids.map((id) => sourceLabel(hit, id)).join(', ')}
                      </div>
                      <button type="button" onClick={() => open(hit, 'source')}>
                        Open in its browser
                      </button>
                      <button type="button" onClick={() => open(hit, 'default')}>
                        Open in default browser
                      </button>
                    </li>
                  );
                })}
              </ol>
              <nav aria-label="Pages">
                <button type="button" disabled={busy || reply.start === 0 || reply.data.length === 0} onClick={() => run(Math.max(0, reply.start - PAGE_SIZE))}>
                  Previous
                </button>
                <button type="button" disabled={busy || reply.end + 1 >= reply.total} onClick={() => run(reply.end + 1)}>
                  Next
                </button>
              </nav>
            </>
          )}
        </>
      )}
    </div>
  );
}

function sourceLabelOf(reply: BookmarkSearchResponse, server: string, id: string): string {
  const s = reply.sources.find((x) => x.server_name === server && x.id === id);
  return s ? `${s.browser_label} · ${s.profile_name}` : id;
}
