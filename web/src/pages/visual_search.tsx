// Visual search: drop a picture or a video clip (or name a file on the daemon's machine) and get
// the pictures and videos that show it, for a video with the matching passage. The query carries
// an id of the page's own: its stage is polled once a second, and Cancel (or the page's own limit
// of 315 s, just past the daemon's 300 s) ends it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { EmptyIndexNote } from '../components/empty_index_note';
import { HitActions, hitRowProps, peerOf, useHitActionSet, type HitFile } from '../components/hit_actions';
import { ScopePicker } from '../components/scope_picker';
import { ApiError, fileBlob, visualSearchApi } from '../lib/api';
import { useLocalServerName } from '../lib/files';
import { takePendingVisualQuery } from '../lib/visual_handoff';
import type { VisualQueryFrame, VisualQueryTaskStatus, VisualSearchHit, VisualSearchReply } from '../lib/types';
import { formatBytes } from '../lib/units';
import { Notice } from '../components/notice';

const PAGE_LIMIT_MS = 315_000;

const STAGE_TEXT: Record<VisualQueryTaskStatus['stage'], string> = {
  preparing: 'Preparing the query…',
  extracting: 'Extracting video frames…',
  features: 'Describing the query…',
  searching: 'Searching…',
};

function newQueryId(): string {
  if (typeof crypto !== 'undefined' && 'randomUUID' in crypto) return crypto.randomUUID();
  return `vq_${Date.now()}_${Math.random().toString(36).slice(2, 12)}`;
}

function seconds(ms: number): string {
  return `${(ms / 1000).toFixed(1)} s`;
}

function range(start: number, end: number): string {
  return `${seconds(start)} – ${seconds(end)}`;
}

// A thumbnail that opens large: the picture itself for a picture hit (its bytes fetched with the
// token in the header), else the preview the server made, in a dialog that Escape closes.
function Preview({ preview, alt, hit }: { preview?: { mime: string; data_base64: string }; alt: string; hit?: VisualSearchHit }) {
  const dialog = useRef<HTMLDialogElement>(null);
  const [large, setLarge] = useState<string | null>(null);
  const localName = useLocalServerName();
  if (!preview) return <span class="muted">–</span>;
  const small = `data:${preview.mime};base64,${preview.data_base64}`;
  const open = async () => {
    setLarge(small);
    dialog.current?.showModal();
    if (hit && hit.media_kind === 'image') {
      try {
        const url = URL.createObjectURL(await fileBlob(hit.full_path, peerOf(hit, localName)));
        setLarge(url);
      } catch {
        // The preview stays: the file may have gone since it was indexed.
      }
    }
  };
  const close = () => {
    dialog.current?.close();
  };
  return (
    <>
      <button type="button" class="thumb" aria-label={`Show ${hit?.name ?? alt} large`} onClick={open}>
        <img class="visual-preview" alt={alt} src={small} />
      </button>
      <dialog
        ref={dialog}
        class="lightbox"
        aria-label={alt}
        onClose={() => {
          if (large && large.startsWith('blob:')) URL.revokeObjectURL(large);
          setLarge(null);
        }}
        onClick={(e) => e.target === e.currentTarget && close()}
      >
        {large && <img src={large} alt={alt} />}
        <button type="button" onClick={close}>
          Close
        </button>
      </dialog>
    </>
  );
}

function HitTable({ hits, label, isVideoQuery }: { hits: VisualSearchHit[]; label: string; isVideoQuery: boolean }) {
  const [notice, setNotice] = useState('');
  const actions = useHitActionSet(setNotice);
  if (hits.length === 0) return <p class="muted">No matches.</p>;
  const remote = hits.some((h) => peerOf(h, actions.localName));
  return (
    <>
      <Notice notice={notice} />
      <table class="visual-hits hit-list" aria-label={label} data-hit-list>
        <thead>
          <tr>
            <th>Preview</th>
            <th>File</th>
            {remote && <th>Server</th>}
            <th>Size</th>
            <th>Kind</th>
            {isVideoQuery && <th>Query</th>}
            <th>Passage</th>
            <th>Score</th>
            <th>Matches</th>
          </tr>
        </thead>
        <tbody>
          {hits.map((h) => {
            const hit: HitFile = { ...h, start_ms: h.media_kind === 'video' ? h.target_start_ms : undefined };
            return (
              <tr data-testid="visual-hit" class="hit-row" {...hitRowProps(hit, actions)}>
                <td>
                  <Preview preview={h.preview} alt={`Preview of ${h.name}`} hit={h} />
                </td>
                <td class="visual-file">
                  <span data-testid="visual-hit-path" class="hit-path" title={h.full_path}>
                    {h.full_path}
                  </span>
                  <HitActions hit={hit} actions={actions} notify={setNotice} />
                </td>
                {remote && <td>{h.server_name}</td>}
                <td>{formatBytes(h.size)}</td>
                <td>{h.media_kind}</td>
                {isVideoQuery && <td>{range(h.query_start_ms, h.query_end_ms)}</td>}
                <td data-testid="visual-hit-passage">{h.media_kind === 'video' ? range(h.target_start_ms, h.target_end_ms) : '–'}</td>
                <td>{h.score === null ? '–' : h.score.toFixed(3)}</td>
                <td>
                  {h.match_count}
                  {h.query_frame_count ? ` (${h.query_frame_count} frames)` : ''}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </>
  );
}

function FrameList({ frames }: { frames: VisualQueryFrame[] }) {
  return (
    <section aria-label="Query frames" class="visual-frames">
      <h2>Query frames</h2>
      {frames.map((f) => (
        <section aria-label={`Query frame ${f.index + 1}`} class="visual-frame">
          <h3>
            Frame {f.index + 1} at {seconds(f.timestamp_ms)}
          </h3>
          <Preview preview={f.preview} alt={`Query frame ${f.index + 1}`} />
          <HitTable hits={f.data} label={`Matches of frame ${f.index + 1}`} isVideoQuery />
        </section>
      ))}
    </section>
  );
}

export function VisualSearchPage() {
  // "Find similar pictures" of another page: a path of this machine in the address, or the bytes
  // of another server's picture handed over.
  const [file, setFile] = useState<File | null>(() => takePendingVisualQuery());
  const [queryPath, setQueryPath] = useState(() => new URLSearchParams(location.search).get('path') ?? '');
  const [drives, setDrives] = useState<number[]>([]);
  const [topK, setTopK] = useState(50);
  const [detail, setDetail] = useState(128);
  const [minMatches, setMinMatches] = useState(2);
  const [fast, setFast] = useState(false);
  const [running, setRunning] = useState<string | null>(null);
  const [progress, setProgress] = useState('');
  const [error, setError] = useState('');
  const [reply, setReply] = useState<VisualSearchReply | null>(null);
  const [dragging, setDragging] = useState(false);
  const timers = useRef<{ poll?: number; limit?: number }>({});

  const stopTimers = () => {
    window.clearInterval(timers.current.poll);
    window.clearTimeout(timers.current.limit);
    timers.current = {};
  };
  useEffect(() => stopTimers, []);

  const cancel = (id: string) => {
    visualSearchApi.cancel(id).catch((e: Error) => setError(`The search could not be cancelled: ${e.message}`));
  };

  const start = async () => {
    if (!file && !queryPath.trim()) {
      setError('Choose a picture or video clip, or enter a path.');
      return;
    }
    const id = newQueryId();
    const form = new FormData();
    if (file) form.append('file', file, file.name);
    else form.append('query_path', queryPath.trim());
    if (drives.length > 0) form.append('drive_indices', JSON.stringify(drives));
    form.append('top_k', String(topK));
    form.append('search_detail', String(detail));
    form.append('min_match_count', String(minMatches));
    form.append('fast_mode', fast ? 'true' : 'false');
    setError('');
    setReply(null);
    setRunning(id);
    setProgress(STAGE_TEXT.preparing);
    timers.current.poll = window.setInterval(() => {
      visualSearchApi.task(id).then(
        (t) => setProgress(t.stage === 'extracting' ? `${STAGE_TEXT.extracting} ${t.completed_frames} of 10` : STAGE_TEXT[t.stage] ?? ''),
        () => undefined,
      );
    }, 1000);
    timers.current.limit = window.setTimeout(() => cancel(id), PAGE_LIMIT_MS);
    try {
      setReply(await visualSearchApi.search(form, id));
    } catch (e) {
      const err = e as ApiError;
      // 408, or 400 when the browser sent the cancelled request again.
      const cancelled = err.status === 408 || err.serverText === 'visual search cancelled';
      setError(cancelled ? 'The visual search was cancelled.' : err.message);
    } finally {
      stopTimers();
      setRunning(null);
      setProgress('');
    }
  };

  // A query handed over by another page runs at once: the person asked for it there.
  const handedOver = useRef(file !== null || queryPath !== '');
  useEffect(() => {
    if (handedOver.current) {
      handedOver.current = false;
      void start();
    }
  }, []);

  const isVideoQuery = (reply?.query_frames?.length ?? 0) > 0;
  return (
    <section aria-label="Visual search" class="visual-search">
      <h1 class="page-title">Visual search</h1>
      <EmptyIndexNote kind="visual" />
      <form
        aria-label="Visual search query"
        onSubmit={(e) => {
          e.preventDefault();
          if (!running) void start();
        }}
      >
        <div
          class={`drop-zone${dragging ? ' dragging' : ''}`}
          data-testid="visual-drop"
          onDragOver={(e) => {
            e.preventDefault();
            setDragging(true);
          }}
          onDragLeave={() => setDragging(false)}
          onDrop={(e) => {
            e.preventDefault();
            setDragging(false);
            const dropped = e.dataTransfer?.files?.[0];
            if (dropped) setFile(dropped);
          }}
        >
          <label>
            Query file
            <input type="file" accept="image/*,video/*" onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)} />
          </label>
          <span class="muted">{file ? `Chosen: ${file.name}` : 'or drop a picture or video clip here'}</span>
        </div>
        <label>
          Query path
          <input
            type="text"
            value={queryPath}
            placeholder="/home/me/Pictures/photo.jpg"
            disabled={file !== null}
            onInput={(e) => setQueryPath(e.currentTarget.value)}
          />
        </label>
        {file && (
          <button type="button" class="link" onClick={() => setFile(null)}>
            Clear the file
          </button>
        )}
        <fieldset>
          <legend>Drives</legend>
          <ScopePicker chosen={drives} onChange={setDrives} />
        </fieldset>
        <label>
          Results
          <input type="number" min={1} max={100} value={topK} onInput={(e) => setTopK(Number(e.currentTarget.value) || 50)} />
        </label>
        <label>
          Search detail
          <input type="number" min={1} max={512} value={detail} onInput={(e) => setDetail(Number(e.currentTarget.value) || 128)} />
        </label>
        <label>
          Minimum matches
          <input type="number" min={1} max={20} value={minMatches} onInput={(e) => setMinMatches(Number(e.currentTarget.value) || 2)} />
        </label>
        <label>
          <input type="checkbox" checked={fast} onChange={(e) => setFast(e.currentTarget.checked)} />
          Fast mode
        </label>
        <div class="actions">
          <button type="submit" disabled={running !== null}>
            Search
          </button>
          <button type="button" disabled={running === null} onClick={() => running && cancel(running)}>
            Cancel
          </button>
        </div>
      </form>
      <p role="status" aria-label="Visual search progress">
        {progress}
      </p>
      <Notice error={error} />
      {reply && (
        <section aria-label="Visual search results">
          <p data-testid="visual-total">
            {reply.total} {reply.total === 1 ? 'match' : 'matches'}
          </p>
          {reply.warnings && reply.warnings.length > 0 && (
            <ul aria-label="Warnings" class="warnings">
              {reply.warnings.map((w) => (
                <li>{w}</li>
              ))}
            </ul>
          )}
          <HitTable hits={reply.data} label="Visual matches" isVideoQuery={isVideoQuery} />
          {isVideoQuery && reply.query_frames && <FrameList frames={reply.query_frames} />}
        </section>
      )}
    </section>
  );
}
