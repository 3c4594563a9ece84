// The content search page: the search inside indexed files, which files are indexed (the content
// rules, with their handler profiles) and what the indexing is doing, with a stop button.
import { useEffect, useState } from 'preact/hooks';
import { usePolledStatus } from '../lib/polled_status';
import { api } from '../lib/api';
import { ContentSearchBox } from './content_search_box';
import type { ContentRules, ContentStatus, ExtHandler, StoredRule } from '../lib/types';

// The text readers a profile can map an extension to.
export const HANDLERS = [
  'text_handler',
  'pdf_handler',
  'rtf_handler',
  'docx_handler',
  'xlsx_handler',
  'pptx_handler',
  'html_handler',
  'epub_handler',
  'fb2_handler',
  'pdf_ocr_handler',
  'docx_ocr_handler',
  'xlsx_ocr_handler',
  'pptx_ocr_handler',
  'image_ocr_handler',
];

// A new rule: every file whose name matches the pattern, sorted by name.
export function newRule(profile: string): StoredRule {
  return {
    expression_syntax: 'advanced',
    mode: 'wildcard',
    search_content: '*',
    case_sensitive: false,
    search_by: 'name',
    sort_by: 'name',
    sort_asc: true,
    start: 0,
    end: 0,
    kind: 2,
    handler_profile: profile,
  };
}

// The rules as the server takes them: empty path filters left out, the top-level map kept equal to
// the first profile's (the server does the same).
export function rulesForSave(rules: ContentRules): ContentRules {
  const cleaned = rules.rules.map((rule) => {
    const copy: StoredRule = { ...rule };
    if (!copy.path) delete copy.path;
    return copy;
  });
  const profiles = rules.ext_handler_profiles.map((p) => ({
    name: p.name,
    ext_handler_map: p.ext_handler_map.filter((e) => e.ext.trim() !== '' && e.handler.trim() !== ''),
  }));
  return { rules: cleaned, ext_handler_map: profiles[0]?.ext_handler_map ?? [], ext_handler_profiles: profiles };
}

function useContentStatus(): [ContentStatus | null, string, () => void] {
  return usePolledStatus(() => api.contentStatus(), 500, 2000);
}

export function IndexingStatus({ status, error, onChanged }: { status: ContentStatus | null; error: string; onChanged: () => void }) {
  const [stopError, setStopError] = useState('');
  const stop = () => {
    setStopError('');
    api.stopContentIndexing().then(onChanged, (e: Error) => setStopError(e.message));
  };
  const total = status?.total_file_count ?? 0;
  return (
    <section class="content-status" aria-label="Indexing status">
      <h2>Indexing</h2>
      {status && (
        <>
          <p role="status" class="content-message">
            {status.message || (status.indexing ? 'Indexing…' : 'Idle.')}
          </p>
          {status.indexing && total > 0 && (
            <progress aria-label="Indexing progress" max={total} value={Math.min(status.current_file_count, total)} />
          )}
          <p>
            Searchable files: <strong data-testid="searchable-files">{status.searchable_files}</strong>
          </p>
          <button type="button" onClick={stop} disabled={!status.indexing || status.cancel_requested}>
            {status.cancel_requested ? 'Stopping…' : 'Stop indexing'}
          </button>
        </>
      )}
      {(error || stopError) && (
        <p class="error" role="alert">
          {error || stopError}
        </p>
      )}
    </section>
  );
}

function MapEditor({ map, onChange, label }: { map: ExtHandler[]; onChange: (map: ExtHandler[]) => void; label: string }) {
  const set = (i: number, entry: ExtHandler) => onChange(map.map((e, k) => (k === i ? entry : e)));
  return (
    <table class="ext-map" aria-label={label}>
      <thead>
        <tr>
          <th>Extension</th>
          <th>Reader</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {map.map((entry, i) => (
          <tr key={i}>
            <td>
              <input aria-label="Extension" value={entry.ext} onInput={(e) => set(i, { ...entry, ext: e.currentTarget.value })} />
            </td>
            <td>
              <select aria-label="Reader" value={entry.handler} onChange={(e) => set(i, { ...entry, handler: e.currentTarget.value })}>
                {!HANDLERS.includes(entry.handler) && <option value={entry.handler}>{entry.handler}</option>}
                {HANDLERS.map((h) => (
                  <option value={h}>{h}</option>
                ))}
              </select>
            </td>
            <td>
              <button type="button" onClick={() => onChange(map.filter((_, k) => k !== i))}>
                Remove
              </button>
            </td>
          </tr>
        ))}
      </tbody>
      <tfoot>
        <tr>
          <td colSpan={3}>
            <button type="button" onClick={() => onChange([...map, { ext: '', handler: 'text_handler' }])}>
              Add extension
            </button>
          </td>
        </tr>
      </tfoot>
    </table>
  );
}

export function RulesEditor({ onSaving }: { onSaving: () => void }) {
  const [rules, setRules] = useState<ContentRules | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');

  useEffect(() => {
    api.getRules().then(setRules, (e: Error) => setError(e.message));
  }, []);
  if (!rules) return <section aria-label="Content rules">{error ? <p class="error" role="alert">{error}</p> : <p>Loading the rules…</p>}</section>;

  const profileNames = rules.ext_handler_profiles.map((p) => p.name);
  const setRule = (i: number, rule: StoredRule) => setRules({ ...rules, rules: rules.rules.map((r, k) => (k === i ? rule : r)) });
  const save = (event: Event) => {
    event.preventDefault();
    setError('');
    setNotice('');
    setBusy(true);
    onSaving();
    api.writeRules(rulesForSave(rules)).then(
      (reply) => {
        setNotice(reply.status === 'success' ? 'The rules were saved and the files indexed.' : 'The rules were saved; indexing was stopped.');
        return api.getRules().then(setRules);
      },
      (e: Error) => setError(e.message),
    ).finally(() => setBusy(false));
  };

  return (
    <form class="content-rules" aria-label="Content rules" onSubmit={save}>
      <h2>Indexed files</h2>
      <p class="muted">
        Each rule is a name search: the files it finds are indexed, read with the reader its profile gives their extension. The first
        rule that gives a file a reader wins.
      </p>
      <ol class="rule-list">
        {rules.rules.map((rule, i) => (
          <li key={i} aria-label={`Rule ${i + 1}`}>
            <label>
              Name pattern
              <input value={rule.search_content} onInput={(e) => setRule(i, { ...rule, search_content: e.currentTarget.value })} />
            </label>
            <label>
              Path contains
              <input value={rule.path ?? ''} onInput={(e) => setRule(i, { ...rule, path: e.currentTarget.value || null })} />
            </label>
            <label>
              Profile
              <select value={rule.handler_profile ?? profileNames[0]} onChange={(e) => setRule(i, { ...rule, handler_profile: e.currentTarget.value })}>
                {profileNames.map((n) => (
                  <option value={n}>{n}</option>
                ))}
              </select>
            </label>
            <button type="button" onClick={() => setRules({ ...rules, rules: rules.rules.filter((_, k) => k !== i) })}>
              Remove rule
            </button>
          </li>
        ))}
      </ol>
      {rules.rules.length === 0 && <p class="muted">No rule yet: no file is indexed.</p>}
      <button type="button" onClick={() => setRules({ ...rules, rules: [...rules.rules, newRule(profileNames[0] ?? 'Default')] })}>
        Add rule
      </button>

      <h3>Profiles</h3>
      {rules.ext_handler_profiles.map((profile, p) => (
        <fieldset key={p}>
          <legend>
            <input
              aria-label="Profile name"
              value={profile.name}
              onInput={(e) =>
                setRules({
                  ...rules,
                  ext_handler_profiles: rules.ext_handler_profiles.map((x, k) => (k === p ? { ...x, name: e.currentTarget.value } : x)),
                })
              }
            />
          </legend>
          <MapEditor
            label={`Extensions of ${profile.name}`}
            map={profile.ext_handler_map}
            onChange={(map) =>
              setRules({
                ...rules,
                ext_handler_profiles: rules.ext_handler_profiles.map((x, k) => (k === p ? { ...x, ext_handler_map: map } : x)),
              })
            }
          />
        </fieldset>
      ))}
      <button
        type="button"
        onClick={() =>
          setRules({
            ...rules,
            ext_handler_profiles: [...rules.ext_handler_profiles, { name: `Profile ${rules.ext_handler_profiles.length + 1}`, ext_handler_map: [] }],
          })
        }
      >
        Add profile
      </button>
      <p>
        <button type="submit" disabled={busy}>
          {busy ? 'Indexing with the new rules…' : 'Save rules and index'}
        </button>
      </p>
      {notice && (
        <p class="notice" role="status">
          {notice}
        </p>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}

export function ContentSearchPage() {
  const [status, error, refresh] = useContentStatus();
  return (
    <section class="content-page">
      <h1>Content search</h1>
      <ContentSearchBox />
      <IndexingStatus status={status} error={error} onChanged={refresh} />
      <RulesEditor onSaving={() => window.setTimeout(refresh, 200)} />
    </section>
  );
}
