// The audio index in the settings: what it holds and is doing (every status field, the tools it
// misses and its last error), a stop button, and the rules that say which media files it covers.
import { RunProgress, useStopRun } from '../components/index_run';
import { Notice } from '../components/notice';
import { RuleList, RulesTotal, rulesForSave, useIndexRules, useRuleMatches } from '../components/rules_editor';
import { usePolledStatus } from '../lib/polled_status';
import { audioApi } from '../lib/api';
import type { AudioRules, AudioStatus } from '../lib/types';

const AUDIO_HANDLER = 'audio_handler';

// The rules as the server takes them: empty extensions and path filters left out, every entry
// mapped to the audio reader, the top-level map equal to the first profile's.
export function audioRulesForSave(rules: AudioRules): AudioRules {
  return rulesForSave(rules, (e) => (e.ext.trim() !== '' ? { ext: e.ext.trim(), handler: AUDIO_HANDLER } : null), rules.ext_handler_map);
}

function useAudioStatus(): [AudioStatus | null, string, () => void] {
  return usePolledStatus(() => audioApi.status(true), 500, 2000);
}

const COUNTS: [keyof AudioStatus, string][] = [
  ['ready_files', 'Indexed files with sound'],
  ['pending_files', 'Files waiting'],
  ['failed_files', 'Files that failed'],
  ['descriptor_rows', 'Stored keypoints'],
  ['current_file_count', 'Done in this run'],
  ['total_file_count', 'In this run'],
  ['rules', 'Rules'],
];

function StatusView({ status, onChanged }: { status: AudioStatus; onChanged: () => void }) {
  const [stopError, stop] = useStopRun(() => audioApi.stop(), onChanged);
  const state = status.preparing ? 'Reading the rules…' : status.indexing ? 'Indexing…' : status.cancel_requested ? 'Stopped until the rules are saved again.' : 'Idle.';
  return (
    <div class="audio-status">
      <p role="status" data-testid="audio-state">
        {state}
      </p>
      <RunProgress status={status} label="Audio indexing progress" />
      <dl class="audio-counts">
        {COUNTS.map(([key, title]) => (
          <>
            <dt>{title}</dt>
            <dd data-testid={`audio-${key}`}>{String(status[key])}</dd>
          </>
        ))}
        <dt>Run started</dt>
        <dd>{status.start_time ? new Date(status.start_time * 1000).toLocaleString() : '—'}</dd>
        <dt>ffmpeg</dt>
        <dd data-testid="audio-ffmpeg">{status.ffmpeg_available ? 'found' : 'missing'}</dd>
        <dt>Formats</dt>
        <dd class="muted">
          protocol {status.protocol_version}, descriptors {status.descriptor_version}, selection {status.index_selection_version}, sampling{' '}
          {status.query_sampling_version}
        </dd>
      </dl>
      {status.missing_tools.length > 0 && (
        <p class="error" role="alert">
          Missing: {status.missing_tools.join(', ')}. Install ffmpeg (or place it beside the application) and restart.
        </p>
      )}
      {status.last_error && (
        <p class="error" data-testid="audio-last-error">
          {status.last_error}
        </p>
      )}
      <button type="button" onClick={stop} disabled={!status.indexing || status.cancel_requested}>
        {status.cancel_requested && status.indexing ? 'Stopping…' : 'Stop audio indexing'}
      </button>
      <Notice error={stopError} />
    </div>
  );
}

function ExtensionList({ exts, onChange, label }: { exts: string[]; onChange: (exts: string[]) => void; label: string }) {
  return (
    <ul class="ext-list" aria-label={label}>
      {exts.map((ext, i) => (
        <li key={i}>
          <input aria-label="Extension" value={ext} onInput={(e) => onChange(exts.map((x, k) => (k === i ? e.currentTarget.value : x)))} />
          <button type="button" onClick={() => onChange(exts.filter((_, k) => k !== i))}>
            Remove
          </button>
        </li>
      ))}
      <li>
        <button type="button" onClick={() => onChange([...exts, ''])}>
          Add extension
        </button>
      </li>
    </ul>
  );
}

function AudioRulesEditor({ onSaved }: { onSaved: () => void }) {
  const { rules, setRules, busy, error, notice, save } = useIndexRules(() => audioApi.rules());
  const matches = useRuleMatches(rules, (r) => audioApi.ruleMatches(audioRulesForSave(r)));
  if (!rules) return <div>{error ? <Notice error={error} /> : <p>Loading the audio rules…</p>}</div>;

  const profileNames = rules.ext_handler_profiles.map((p) => p.name);
  const write = async () => {
    const saved = audioRulesForSave(rules);
    await audioApi.saveRules(saved);
    onSaved();
    const counted = await audioApi.ruleMatches(saved).catch(() => null);
    return counted?.total === 0
      ? 'The audio rules were saved, but they select no file, so nothing is indexed: add the extensions of your recordings to the profile.'
      : 'The audio rules were saved; the files they select are being indexed.';
  };
  return (
    <form class="audio-rules" aria-label="Audio rules" onSubmit={save(write)}>
      <h3>Indexed media</h3>
      <p class="muted">Each rule is a name search; the files it finds whose extension its profile lists are indexed for audio search.</p>
      <RuleList
        rules={rules.rules}
        profileNames={profileNames}
        profileFallback="Default"
        ruleLabel="Audio rule"
        emptyText="No rule yet: no media file is indexed."
        addText="Add audio rule"
        onChange={(list) => setRules({ ...rules, rules: list })}
        profiles={rules.ext_handler_profiles}
        matches={matches}
      />
      <RulesTotal matches={matches} what="audio index" />
      {rules.ext_handler_profiles.map((profile, p) => (
        <fieldset key={p}>
          <legend>{profile.name}</legend>
          <ExtensionList
            label={`Audio extensions of ${profile.name}`}
            exts={profile.ext_handler_map.map((e) => e.ext)}
            onChange={(exts) =>
              setRules({
                ...rules,
                ext_handler_profiles: rules.ext_handler_profiles.map((x, k) =>
                  k === p ? { ...x, ext_handler_map: exts.map((ext) => ({ ext, handler: AUDIO_HANDLER })) } : x,
                ),
              })
            }
          />
        </fieldset>
      ))}
      <p>
        <button type="submit" disabled={busy}>
          Save audio rules
        </button>
      </p>
      <Notice notice={notice} error={error} />
    </form>
  );
}

export function AudioIndexPanel() {
  const [status, error, refresh] = useAudioStatus();
  return (
    <section class="audio-panel" aria-label="Audio index">
      <h2>Audio index</h2>
      {status && <StatusView status={status} onChanged={refresh} />}
      <Notice error={error} />
      <AudioRulesEditor onSaved={() => window.setTimeout(refresh, 100)} />
    </section>
  );
}
