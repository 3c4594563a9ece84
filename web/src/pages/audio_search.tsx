// The audio search: a recording (a file, or a path on the daemon's machine) is searched in the
// audio index here and on mounted peers. Hits show where the clip starts in each file, at which
// speed and pitch shift, and the evidence per checkpoint; the track and checkpoint states say why a
// track gave nothing. Drives are sent only when the user picks some (none ticked: every drive).
// A recording shorter than five seconds cannot be searched: the page says so when the file is
// chosen, from the length the browser reads, before anything is sent.
import { useState } from 'preact/hooks';
import { EmptyIndexNote } from '../components/empty_index_note';
import { HitActions, hitRowProps, useHitActionSet, type HitActionSet, type Notify } from '../components/hit_actions';
import { Notice } from '../components/notice';
import { ScopePicker } from '../components/scope_picker';
import { audioSearchApi } from '../lib/api';
import type { AudioHit, AudioSearchReply, AudioTrackState } from '../lib/types';
import { countOf, formatBytes } from '../lib/units';

// m:ss.mmm of a time in milliseconds.
export function formatClock(ms: number): string {
  const minutes = Math.floor(ms / 60000);
  const seconds = Math.floor((ms % 60000) / 1000);
  const rest = ms % 1000;
  return `${minutes}:${String(seconds).padStart(2, '0')}.${String(rest).padStart(3, '0')}`;
}

const num = (v: number | null, digits = 3) => (v === null ? '—' : v.toFixed(digits));

// The shortest clip the search takes, as the server counts it.
export const MIN_CLIP_MS = 5000;

// The length of a recording as the browser reads it, in milliseconds; null when the browser cannot
// read it (the server then decides).
function clipLength(file: File): Promise<number | null> {
  return new Promise((resolve) => {
    const url = URL.createObjectURL(file);
    const probe = document.createElement(file.type.startsWith('video/') ? 'video' : 'audio');
    const done = (ms: number | null) => {
      URL.revokeObjectURL(url);
      resolve(ms);
    };
    probe.preload = 'metadata';
    probe.onloadedmetadata = () => done(Number.isFinite(probe.duration) ? probe.duration * 1000 : null);
    probe.onerror = () => done(null);
    probe.src = url;
  });
}

const TRACK_TEXT: Record<AudioTrackState['state'], string> = {
  ready: 'ready',
  insufficient_evidence: 'too little evidence: fewer than three usable checkpoints',
  decode_failed: 'could not be decoded',
  too_short: 'shorter than five seconds (or outside the range)',
};

export function AudioSearchPage() {
  const [file, setFile] = useState<File | null>(null);
  const [queryPath, setQueryPath] = useState('');
  const [drives, setDrives] = useState<number[]>([]);
  const [topK, setTopK] = useState(20);
  const [fastMode, setFastMode] = useState(true);
  const [minCheckpoints, setMinCheckpoints] = useState(0);
  const [rangeStart, setRangeStart] = useState('');
  const [rangeEnd, setRangeEnd] = useState('');
  const [reply, setReply] = useState<AudioSearchReply | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState('');
  // The chosen file's length, when it is too short.
  const [tooShort, setTooShort] = useState<number | null>(null);

  const choose = async (chosen: File | null) => {
    setFile(chosen);
    setTooShort(null);
    if (!chosen) return;
    const ms = await clipLength(chosen);
    if (ms !== null && ms < MIN_CLIP_MS) setTooShort(ms);
  };
  const rangeMs = rangeStart !== '' && rangeEnd !== '' ? Number(rangeEnd) - Number(rangeStart) : null;
  const rangeTooShort = rangeMs !== null && rangeMs < MIN_CLIP_MS;

  const search = async (event: Event) => {
    event.preventDefault();
    setError('');
    const form = new FormData();
    if (file && tooShort !== null) {
      setError(`The recording is ${(tooShort / 1000).toFixed(1)} s long; the search needs at least 5 seconds.`);
      return;
    }
    if (rangeTooShort) {
      setError('The clip range is shorter than 5 seconds; the search needs at least 5 seconds.');
      return;
    }
    if (file) form.append('file', file, file.name || 'query.bin');
    else if (queryPath.trim()) form.append('query_path', queryPath.trim());
    else {
      setError('Choose a recording or give its path.');
      return;
    }
    if (drives.length > 0) form.append('drive_indices', JSON.stringify(drives));
    form.append('top_k', String(topK));
    form.append('fast_mode', fastMode ? 'true' : 'false');
    form.append('min_hit_checkpoint_count', String(minCheckpoints));
    if (rangeStart !== '' && rangeEnd !== '') {
      form.append('query_start_ms', rangeStart);
      form.append('query_end_ms', rangeEnd);
    }
    setRunning(true);
    try {
      setReply(await audioSearchApi.search(form));
    } catch (e) {
      setReply(null);
      setError((e as Error).message);
    } finally {
      setRunning(false);
    }
  };

  return (
    <div class="audio-search-page">
      <h1 class="page-title">Audio search</h1>
      <EmptyIndexNote kind="audio" />
      <form aria-label="Audio search" onSubmit={search}>
        <div class="search-bar">
          <label>
            Recording{' '}
            <input
              type="file"
              accept="audio/*,video/*"
              aria-label="Recording"
              aria-describedby="audio-minimum"
              onChange={(e) => void choose(e.currentTarget.files?.[0] ?? null)}
            />
          </label>
          <label>
            or path on the server{' '}
            <input type="text" class="search-input" aria-label="Query path" value={queryPath} placeholder="/home/me/clip.mp3" onInput={(e) => setQueryPath(e.currentTarget.value)} />
          </label>
          <button class="primary" type="submit" disabled={running}>
            {running ? 'Searching…' : 'Search audio'}
          </button>
        </div>
        <p id="audio-minimum" class={tooShort !== null || rangeTooShort ? 'error' : 'muted'} data-testid="audio-minimum">
          {tooShort !== null
            ? `This recording is ${(tooShort / 1000).toFixed(1)} s long: the search needs at least 5 seconds of it.`
            : 'The recording (or the part of it chosen below) must be at least 5 seconds long.'}
        </p>
        <details class="options">
          <summary>Options</summary>
          <label>
            Files{' '}
            <input type="number" min={1} max={100} aria-label="Files (top k)" value={topK} onInput={(e) => setTopK(Number(e.currentTarget.value) || 1)} />
          </label>
          <label>
            <input type="checkbox" checked={fastMode} onChange={(e) => setFastMode(e.currentTarget.checked)} /> Fast mode
          </label>
          <label>
            Minimum checkpoints (0 = automatic){' '}
            <input type="number" min={0} aria-label="Minimum checkpoints" value={minCheckpoints} onInput={(e) => setMinCheckpoints(Number(e.currentTarget.value) || 0)} />
          </label>
          <label>
            Clip range from (ms) <input type="number" min={0} aria-label="Range start (ms)" value={rangeStart} onInput={(e) => setRangeStart(e.currentTarget.value)} />
          </label>
          <label>
            to (ms) <input type="number" min={0} aria-label="Range end (ms)" value={rangeEnd} onInput={(e) => setRangeEnd(e.currentTarget.value)} />
          </label>
          <ScopePicker chosen={drives} onChange={setDrives} />
        </details>
      </form>
      <Notice error={error} />
      {reply && <AudioResults reply={reply} />}
    </div>
  );
}

function AudioResults({ reply }: { reply: AudioSearchReply }) {
  const [notice, setNotice] = useState('');
  const actions = useHitActionSet(setNotice);
  return (
    <div class="audio-results">
      <p class="results-status" role="status">
        {reply.total === 0 ? 'No file contains this recording.' : reply.total === 1 ? '1 file contains this recording.' : `${countOf(reply.total, 'file')} contain this recording.`}
      </p>
      {reply.warnings.length > 0 && (
        <ul class="warnings" aria-label="Warnings">
          {reply.warnings.map((w) => (
            <li class="notice">{w}</li>
          ))}
        </ul>
      )}
      <Notice notice={notice} testId="audio-notice" />
      <ol class="audio-hits hit-list" aria-label="Audio hits" data-hit-list>
        {reply.data.map((hit, i) => (
          <HitRow hit={hit} index={i} actions={actions} notify={setNotice} />
        ))}
      </ol>
      <section aria-label="Query tracks">
        <h2>Query tracks</h2>
        {reply.tracks.map((t) => (
          <details class="audio-track" data-testid={`audio-track-${t.stream_index}`}>
            <summary>
              Track {t.stream_index}: <span data-testid="audio-track-state">{TRACK_TEXT[t.state] ?? t.state}</span> ({t.usable_count} of {t.planned_count} checkpoints usable)
            </summary>
            <ul>
              {t.checkpoints.map((c) => (
                <li>
                  Checkpoint {c.id}: {c.state.replace(/_/g, ' ')} ({c.descriptor_count} keypoints)
                </li>
              ))}
            </ul>
          </details>
        ))}
      </section>
      <section aria-label="Sampling plan">
        <h2>Sampling plan</h2>
        {reply.plans.map((p) => (
          <details>
            <summary>
              Track {p.stream.stream_index}: {formatClock(p.effective_start_ms)} – {formatClock(p.effective_end_ms)}, {p.checkpoints.length} checkpoints
            </summary>
            <ul>
              {p.checkpoints.map((c) => (
                <li>
                  {c.id}: {formatClock(c.start_ms)} – {formatClock(c.end_ms)}
                </li>
              ))}
            </ul>
          </details>
        ))}
      </section>
    </div>
  );
}

function HitRow({ hit, index, actions, notify }: { hit: AudioHit; index: number; actions: HitActionSet; notify: Notify }) {
  // Play starts where the clip was found.
  const file = { ...hit, start_ms: hit.target_start_ms };
  return (
    <li class="audio-hit hit-row" {...hitRowProps(file, actions)} aria-label={`Audio hit ${index + 1}`}>
      <div>
        {hit.server_name && <span class="server">{hit.server_name}: </span>}
        <span class="path" data-testid="audio-hit-path">
          {hit.full_path}
        </span>{' '}
        <span class="badge">{hit.media_kind}</span> <span class="muted">{formatBytes(hit.size)}</span>
      </div>
      <HitActions hit={file} actions={actions} notify={notify} />
      <div>
        Starts at{' '}
        <strong data-testid="audio-hit-start" data-ms={hit.target_start_ms}>
          {formatClock(hit.target_start_ms)}
        </strong>{' '}
        (until {formatClock(hit.target_end_ms)}); clip {formatClock(hit.query_start_ms)} – {formatClock(hit.query_end_ms)}, track {hit.query_stream_index} → stream{' '}
        {hit.target_stream_index}
      </div>
      <div class="muted">
        {hit.hit_count} of {hit.usable_count} usable checkpoints ({hit.planned_count} planned) · mean distance {num(hit.mean_distance)} · coverage{' '}
        {num(hit.query_coverage, 2)} · speed <span data-testid="audio-hit-scale">{num(hit.time_scale)}</span>× · pitch shift {num(hit.frequency_shift_bins, 1)} bands · time error{' '}
        {num(hit.median_time_error_ms, 0)} ms
      </div>
      <details>
        <summary>Evidence ({hit.evidence.length} checkpoints)</summary>
        <ul>
          {hit.evidence.map((e) => (
            <li>
              Checkpoint {e.checkpoint_id}: {e.pair_count} pairs, clip {formatClock(e.query_time_ms)} ↔ file {formatClock(e.target_time_ms)}, distance {num(e.mean_distance)}
            </li>
          ))}
        </ul>
      </details>
    </li>
  );
}
