// The settings page's "Visual index" panel: what visual indexing is doing (its message, progress,
// the indexed files and descriptors, whether ffmpeg was found for videos) with a stop button, and
// the visual rules: name searches whose pictures and videos are indexed, and the profiles that
// say which extensions count. Saving the rules starts a full indexing pass at once.
import { RunProgress, useStopRun } from '../components/index_run';
import { Notice } from '../components/notice';
import { RulesAndProfiles, RulesTotal, rulesForSave, useIndexRules, useRuleMatches } from '../components/rules_editor';
import { usePolledStatus } from '../lib/polled_status';
import { visualApi } from '../lib/api';
import type { ExtHandler, VisualRules, VisualStatus } from '../lib/types';

const VISION = 'vision_handler';

function useVisualStatus(): [VisualStatus | null, string, () => void] {
  return usePolledStatus(() => visualApi.status(), 400, 1500);
}

function VisualStatusView({ status, error, onChanged }: { status: VisualStatus | null; error: string; onChanged: () => void }) {
  const [stopError, stop] = useStopRun(() => visualApi.stop(), onChanged);
  return (
    <section class="visual-status" aria-label="Visual index status">
      {status && (
        <>
          <p role="status">{status.message}</p>
          <RunProgress status={status} label="Visual indexing progress" />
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
      <Notice error={error || stopError} />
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
  return rulesForSave(rules, (e) => (e.ext.trim() !== '' ? { ext: e.ext, handler: VISION } : null));
}

function VisualRulesEditor({ onSaved }: { onSaved: () => void }) {
  const { rules, setRules, busy, error, notice, save } = useIndexRules(() => visualApi.getRules());
  const matches = useRuleMatches(rules, (r) => visualApi.ruleMatches(visualRulesForSave(r)));
  if (!rules)
    return <section aria-label="Visual rules">{error ? <Notice error={error} /> : <p>Loading the visual rules…</p>}</section>;

  const write = async () => {
    const saved = visualRulesForSave(rules);
    await visualApi.writeRules(saved);
    onSaved();
    const counted = await visualApi.ruleMatches(saved).catch(() => null);
    return counted?.total === 0
      ? 'The visual rules were saved, but they select no picture or video, so nothing is indexed: add the extensions of your files to the profile.'
      : 'The visual rules were saved; indexing started.';
  };

  return (
    <form class="visual-rules" aria-label="Visual rules" onSubmit={save(write)}>
      <h3>Indexed pictures and videos</h3>
      <p class="muted">
        Each rule is a name search: the pictures and videos it finds are indexed when their rule's profile lists their extension.
      </p>
      <RulesAndProfiles
        rules={rules}
        setRules={setRules}
        ruleLabel="Visual rule"
        emptyText="No rule yet: no picture or video is indexed."
        profilesHeading="h4"
        mapEditor={(profile, setMap) => <ExtensionList label={`Visual extensions of ${profile.name}`} map={profile.ext_handler_map} onChange={setMap} />}
        matches={matches}
      />
      <RulesTotal matches={matches} what="visual index" />
      <p>
        <button type="submit" disabled={busy}>
          Save visual rules
        </button>
      </p>
      <Notice notice={notice} error={error} />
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
