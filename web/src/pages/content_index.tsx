// The content search page: the search inside indexed files, which files are indexed (the content
// rules, with their handler profiles) and what the indexing is doing, with a stop button.
import { RunProgress, useStopRun } from '../components/index_run';
import { Notice } from '../components/notice';
import { RulesAndProfiles, RulesTotal, rulesForSave, useIndexRules, useRuleMatches } from '../components/rules_editor';
import { usePolledStatus } from '../lib/polled_status';
import { api } from '../lib/api';
import { ContentSearchBox } from './content_search_box';
import type { ContentRules, ContentStatus, ExtHandler } from '../lib/types';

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

// The rules as the server takes them: profile entries without an extension or a reader left out.
function contentRulesForSave(rules: ContentRules): ContentRules {
  return rulesForSave(rules, (e) => (e.ext.trim() !== '' && e.handler.trim() !== '' ? e : null));
}

function useContentStatus(): [ContentStatus | null, string, () => void] {
  return usePolledStatus(() => api.contentStatus(), 500, 2000);
}

export function IndexingStatus({ status, error, onChanged }: { status: ContentStatus | null; error: string; onChanged: () => void }) {
  const [stopError, stop] = useStopRun(() => api.stopContentIndexing(), onChanged);
  return (
    <section class="content-status" aria-label="Indexing status">
      <h2>Indexing</h2>
      {status && (
        <>
          <p role="status" class="content-message">
            {status.message || (status.indexing ? 'Indexing…' : 'Idle.')}
          </p>
          <RunProgress status={status} label="Indexing progress" />
          <p>
            Searchable files: <strong data-testid="searchable-files">{status.searchable_files}</strong>
          </p>
          <button type="button" onClick={stop} disabled={!status.indexing || status.cancel_requested}>
            {status.cancel_requested ? 'Stopping…' : 'Stop indexing'}
          </button>
        </>
      )}
      <Notice error={error || stopError} />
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
  const { rules, setRules, busy, error, notice, save } = useIndexRules(() => api.getRules());
  const matches = useRuleMatches(rules, (r) => api.contentRuleMatches(contentRulesForSave(r)));
  if (!rules) return <section aria-label="Content rules">{error ? <Notice error={error} /> : <p>Loading the rules…</p>}</section>;

  const write = () => {
    onSaving();
    return api
      .writeRules(contentRulesForSave(rules))
      .then((reply) => (reply.status === 'success' ? 'The rules were saved and the files indexed.' : 'The rules were saved; indexing was stopped.'));
  };

  return (
    <form class="content-rules" aria-label="Content rules" onSubmit={save(write)}>
      <h2>Indexed files</h2>
      <p class="muted">
        Each rule is a name search: the files it finds are indexed, read with the reader its profile gives their extension. The first
        rule that gives a file a reader wins.
      </p>
      <RulesAndProfiles
        rules={rules}
        setRules={setRules}
        ruleLabel="Rule"
        emptyText="No rule yet: no file is indexed."
        profilesHeading="h3"
        mapEditor={(profile, setMap) => <MapEditor label={`Extensions of ${profile.name}`} map={profile.ext_handler_map} onChange={setMap} />}
        matches={matches}
      />
      <RulesTotal matches={matches} what="content index" />
      <p>
        <button type="submit" disabled={busy}>
          {busy ? 'Indexing with the new rules…' : 'Save rules and index'}
        </button>
      </p>
      <Notice notice={notice} error={error} />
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
