// The search inside indexed files: a query box with its mode and order, and the result list with
// each file's snippet. The snippet HTML comes from the server, which escapes the file's text and
// adds only the red spans around the hits, so it is shown as HTML.
import { useEffect, useRef, useState } from 'preact/hooks';
import { HitActions, hitRowProps, useHitActionSet } from '../components/hit_actions';
import { Notice } from '../components/notice';
import { RowIcon } from '../components/row_icon';
import { api, launcherApi } from '../lib/api';
import { linkClick } from '../lib/router';
import { rememberContentSearch } from '../lib/search_store';
import type { ContentMatchPreview, ContentSearchRequest, ContentSearchRow, ResultPage, WithIcon } from '../lib/types';
import { countOf, formatBytes, formatTicks } from '../lib/units';

const PAGE_SIZE = 20;

const MODES: [string, string][] = [
  ['regular', 'Phrase'],
  ['prefix', 'Prefix'],
  ['fuzzy', 'Similar words'],
  ['regex', 'Regular expression'],
];

// Every match of the search in one file's indexed text.
function MatchPreview({ row, query, onClose }: { row: ContentSearchRow; query: { text: string; mode: string }; onClose: () => void }) {
  const [preview, setPreview] = useState<ContentMatchPreview | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    setPreview(null);
    api
      .contentMatchPreview(
        { path: row.full_path, modified: row.modified_raw ?? String(row.modified), search_content: query.text, mode: query.mode },
        row.is_local === false ? row.server_name : undefined,
      )
      .then(setPreview, (e: Error) => setError(e.message));
  }, [row.full_path, row.modified_raw, row.server_name, row.is_local, query.text, query.mode]);
  return (
    <section class="content-preview" aria-label="Match preview">
      <h2>
        {row.name}{' '}
        <button type="button" onClick={onClose}>
          Close preview
        </button>
      </h2>
      <Notice error={error} />
      {preview && preview.kind !== 'text' && <p role="status">{preview.message}</p>}
      {preview && preview.kind === 'text' && (
        <>
          <p role="status" data-testid="preview-count">
            {preview.match_count === 1 ? '1 match' : `${preview.match_count} matches`} in {preview.char_count} characters
            {preview.message ? ` — ${preview.message}` : ''}
          </p>
          <pre class="content-preview-text" data-testid="preview-text" dangerouslySetInnerHTML={{ __html: preview.html ?? '' }} />
        </>
      )}
    </section>
  );
}

export function ContentSearchBox() {
  const [text, setText] = useState('');
  const [mode, setMode] = useState('regular');
  const [sortBy, setSortBy] = useState<'score' | 'none'>('score');
  const [page, setPage] = useState<ResultPage<WithIcon<ContentSearchRow>> | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  // The query of the page shown, so a preview marks what was searched, not what is being typed.
  const [shownQuery, setShownQuery] = useState({ text: '', mode: 'regular' });
  const [previewed, setPreviewed] = useState<ContentSearchRow | null>(null);
  const [notice, setNotice] = useState('');
  const actions = useHitActionSet(setNotice);
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLOListElement>(null);
  // The field is where the page starts; the arrow down from it goes to the first hit, whose
  // Enter opens it.
  useEffect(() => field.current?.focus(), []);
  const fieldKeys = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown') return;
    const first = list.current?.querySelector<HTMLElement>('[data-hit-row]');
    if (!first) return;
    e.preventDefault();
    first.focus();
  };

  const run = (start: number) => {
    if (!text.trim()) return;
    setBusy(true);
    setError('');
    setNotice('');
    const request: ContentSearchRequest = {
      mode,
      search_content: text,
      sort_by: sortBy,
      sort_asc: false,
      snippet: true,
      start,
      end: start + PAGE_SIZE - 1,
      pin_priority: true,
      use_groups: true,
    };
    launcherApi
      .contentSearchWithIcons(request)
      .then(
        (p) => {
          setPage(p);
          setShownQuery({ text, mode });
          rememberContentSearch(request);
          if (start === 0) setPreviewed(null);
        },
        (e: Error) => {
          setPage(null);
          setError(e.message);
        },
      )
      .finally(() => setBusy(false));
  };

  const shownFrom = page && page.data_len > 0 ? page.start + 1 : 0;
  const shownTo = page && page.data_len > 0 ? page.start + page.data_len : 0;
  return (
    <section class="content-search" aria-label="Search file contents">
      <form
        role="search"
        aria-label="Content search"
        onSubmit={(e) => {
          e.preventDefault();
          run(0);
        }}
      >
        <input
          ref={field}
          type="search"
          aria-label="Text to find"
          placeholder="Words, a phrase, or terms joined by <and>, <or>, <not>"
          autofocus
          value={text}
          onInput={(e) => setText(e.currentTarget.value)}
          onKeyDown={fieldKeys}
        />
        <select aria-label="Match" value={mode} onChange={(e) => setMode(e.currentTarget.value)}>
          {MODES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        <select aria-label="Order" value={sortBy} onChange={(e) => setSortBy(e.currentTarget.value as 'score' | 'none')}>
          <option value="score">Best matches first</option>
          <option value="none">Index order</option>
        </select>
        <button type="submit" disabled={busy}>
          Search
        </button>
      </form>
      <p class="muted" data-testid="content-mode-hint">"Similar words" also finds words typed without their accents: "cafe" finds "café".</p>
      <Notice notice={notice} error={error} testId="content-notice" />
      {page && (
        <>
          <p role="status" data-testid="content-total">
            {page.total === 0 ? 'No file contains this text.' : `${shownFrom}–${shownTo} of ${countOf(page.total, 'file')}`}
          </p>
          {page.warnings?.map((warning) => (
            <Notice key={warning} notice={warning} testId="content-warning" />
          ))}
          <ol ref={list} class="content-results hit-list" aria-label="Content results" start={shownFrom} data-hit-list>
            {page.data.map((row) => (
              <li key={`${row.server_name}:${row.full_path}`} class="hit-row" {...hitRowProps(row, actions)}>
                <div class="content-result-head">
                  <span class="kind">
                    <RowIcon row={row} />
                  </span>
                  {row.pinned && <span title="Pinned">📌 </span>}
                  <strong>{row.name}</strong> <span class="muted">{row.full_path}</span>
                </div>
                <div class="muted">
                  {formatBytes(row.size)} · {formatTicks(row.modified)}
                  {row.server_name ? ` · ${row.server_name}` : ''}
                </div>
                {row.snippet !== null && (
                  <p class="content-snippet" data-testid="snippet" dangerouslySetInnerHTML={{ __html: row.snippet }} />
                )}
                <div class="content-result-actions">
                  <button type="button" onClick={() => setPreviewed(row)}>
                    Show matches
                  </button>
                  <HitActions hit={row} actions={actions} notify={setNotice} />
                </div>
              </li>
            ))}
          </ol>
          <p>
            <button type="button" disabled={busy || page.start === 0} onClick={() => run(Math.max(0, page.start - PAGE_SIZE))}>
              Previous page
            </button>{' '}
            <button type="button" disabled={busy || page.start + PAGE_SIZE >= page.total} onClick={() => run(page.start + PAGE_SIZE)}>
              Next page
            </button>{' '}
            {page.total > 0 && (
              <a href="/space-map?source=content" onClick={linkClick}>
                Space map of these files
              </a>
            )}
          </p>
        </>
      )}
      {previewed && <MatchPreview row={previewed} query={shownQuery} onClose={() => setPreviewed(null)} />}
    </section>
  );
}
