// The settings page's "Visual index" panel: what visual indexing is doing (its message, progress,
// the indexed files and descriptors, whether ffmpeg was found for videos) with a stop button, and
// the visual rules: name searches whose pictures and videos are indexed, and the profiles that
// say which extensions count. Saving the rules starts a full indexing pass at once.
import { useEffect, useState } from 'preact/hooks';
import { usePolledStatus } from '../lib/polled_status';
import { visualApi } from '../lib/api';
import type { ExtHandler, StoredRule, VisualRules, VisualStatus } from '../lib/types';
import { newRule } from './content_index';

const VISION = 'vision_handler';

function useVisualStatus(): [VisualStatus | null, string, () => void] {
  return usePolledStatus(() => visualApi.status(), 400, 1500);
}

function VisualStatusView({ status, error, onChanged }: { status: VisualStatus | null; error: string; onChanged: () => void }) {
  const [stopError, setStopError] = useState('');
  const stop = () => {
    setStopError('');
    visualApi.stop().then(onChanged, (e: Error) => setStopError(e.message));
  };
  const total = status?.total_file_count ?? 0;
  return (
    <section class="visual-status" aria-label="Visual index status">
      {status && (
        <>
          <p role="status">{status.message}</p>
          {status.indexing && total > 0 && (
            <progress aria-label="Visual indexing progress" max={total} value={Math.min(status.current_file_count, total)} />
          )}
          <p>
            Indexed pictures and videos: <strong data-testid="visual-ready-files">{status.ready_files}</strong>, descriptors:{' '}
            <strong data-testid="visual-descriptor-rows">{status.descriptor_rows}</strong>
          </p>
          {!status.ffmpeg_available && <p class="muted">ffmpeg was not found: videos are not indexed.</p>}
          <button type="button" onClick={stop} disabled={!status.indexing || status.cancel_requested}>
            {status.cancel_requested ? 'Stopping…' : 'Stop visual indexing'}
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

function ExtensionList({ map, label, onChange }: { map: ExtHandler[]; label: string; onChange: (map: ExtHandler[]) => void }) {
  return (
    <table class="ext-map" aria-label={label}>
      <tbody>
        {map.map((entry, i) => (
          <tr key={i}>
            <td>
              <input
                aria-label="Extension"
                value={entry.ext}
                onInput={(e) => onChange(map.map((x, k) => (k === i ? { ext: e.currentTarget.value, handler: VISION } : x)))}
              />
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
          <td colSpan={2}>
            <button type="button" onClick={() => onChange([...map, { ext: '', handler: VISION }])}>
              Add extension
            </button>
          </td>
        </tr>
      </tfoot>
    </table>
  );
}

// The rules as the server takes them: empty extensions and path filters left out.
function visualRulesForSave(rules: VisualRules): VisualRules {
  const cleaned = rules.rules.map((rule) => {
    const copy: StoredRule = { ...rule };
    if (!copy.path) delete copy.path;
    return copy;
  });
  const profiles = rules.ext_handler_profiles.map((p) => ({
    name: p.name,
    ext_handler_map: p.ext_handler_map.filter((e) => e.ext.trim() !== '').map((e) => ({ ext: e.ext, handler: VISION })),
  }));
  return { rules: cleaned, ext_handler_map: profiles[0]?.ext_handler_map ?? [], ext_handler_profiles: profiles };
}

function VisualRulesEditor({ onSaved }: { onSaved: () => void }) {
  const [rules, setRules] = useState<VisualRules | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  useEffect(() => {
    visualApi.getRules().then(setRules, (e: Error) => setError(e.message));
  }, []);
  if (!rules)
    return <section aria-label="Visual rules">{error ? <p class="error" role="alert">{error}</p> : <p>Loading the visual rules…</p>}</section>;

  const profileNames = rules.ext_handler_profiles.map((p) => p.name);
  const setRule = (i: number, rule: StoredRule) => setRules({ ...rules, rules: rules.rules.map((r, k) => (k === i ? rule : r)) });
  const setProfile = (p: number, change: Partial<VisualRules['ext_handler_profiles'][number]>) =>
    setRules({ ...rules, ext_handler_profiles: rules.ext_handler_profiles.map((x, k) => (k === p ? { ...x, ...change } : x)) });
  const save = (event: Event) => {
    event.preventDefault();
    setError('');
    setNotice('');
    setBusy(true);
    visualApi
      .writeRules(visualRulesForSave(rules))
      .then(
        () => {
          setNotice('The visual rules were saved; indexing started.');
          onSaved();
          return visualApi.getRules().then(setRules);
        },
        (e: Error) => setError(e.message),
      )
      .finally(() => setBusy(false));
  };

  return (
    <form class="visual-rules" aria-label="Visual rules" onSubmit={save}>
      <h3>Indexed pictures and videos</h3>
      <p class="muted">
        Each rule is a name search: the pictures and videos it finds are indexed when their rule's profile lists their extension.
      </p>
      <ol class="rule-list">
        {rules.rules.map((rule, i) => (
          <li key={i} aria-label={`Visual rule ${i + 1}`}>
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
      {rules.rules.length === 0 && <p class="muted">No rule yet: no picture or video is indexed.</p>}
      <button type="button" onClick={() => setRules({ ...rules, rules: [...rules.rules, newRule(profileNames[0] ?? 'Default')] })}>
        Add rule
      </button>
      <h4>Profiles</h4>
      {rules.ext_handler_profiles.map((profile, p) => (
        <fieldset key={p}>
          <legend>
            <input aria-label="Profile name" value={profile.name} onInput={(e) => setProfile(p, { name: e.currentTarget.value })} />
          </legend>
          <ExtensionList
            label={`Visual extensions of ${profile.name}`}
            map={profile.ext_handler_map}
            onChange={(map) => setProfile(p, { ext_handler_map: map })}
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
          Save visual rules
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

export function VisualIndexPanel() {
  const [status, error, refresh] = useVisualStatus();
  return (
    <section class="panel visual-index" aria-label="Visual index">
      <h2>Visual index</h2>
      <VisualStatusView status={status} error={error} onChanged={refresh} />
      <VisualRulesEditor onSaved={() => window.setTimeout(refresh, 100)} />
    </section>
  );
}
