// The disk-space map of the current search: where the bytes of its matches lie, as a treemap or a
// sunburst. A folder or drive drills down (its `parent` object is the next request's parent), the
// breadcrumbs lead back up, and a "more" tile asks the entries not shown (same parent, the
// remaining entry's offset). A 404 or 409 means the map went stale: it starts again from the top.
import type { JSX, RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Notice } from '../components/notice';
import { api, ApiError } from '../lib/api';
import { lastContentSearch, lastSearch } from '../lib/search_store';
import { squarify, type Rect } from '../lib/treemap';
import type { SpaceMapNode, SpaceMapParent, SpaceMapRemaining, SpaceMapReply } from '../lib/types';
import { formatBytes } from '../lib/units';
import { everythingRequest } from './search_request';

const DEPTH = 2;
// Dark enough that the white labels keep a contrast of 4.5:1 on every tile, also on the
// brightened inner tiles.
const PALETTE = ['#456a93', '#96581b', '#af4445', '#48706d', '#407439', '#796725', '#845b79', '#8f585e', '#81614f', '#6c6664'];

interface Place {
  parent?: SpaceMapParent;
  offset: number;
  // Reached by a breadcrumb, going up: shown as it is, even when it holds one folder alone.
  up?: boolean;
}

// A tile: a node of the reply or a "more" entry that stands for the entries not shown.
type Tile = { kind: 'node'; node: SpaceMapNode } | { kind: 'more'; remaining: SpaceMapRemaining; parent?: SpaceMapParent };

function tilesOf(children: SpaceMapNode[], remaining: SpaceMapRemaining | null | undefined, parent?: SpaceMapParent): Tile[] {
  const tiles: Tile[] = children.map((node) => ({ kind: 'node', node }));
  if (remaining && remaining.count > 0) tiles.push({ kind: 'more', remaining, parent });
  return tiles.sort((a, b) => bytesOf(b) - bytesOf(a));
}

const bytesOf = (t: Tile) => (t.kind === 'node' ? t.node.bytes : t.remaining.bytes);
const labelOf = (t: Tile) => (t.kind === 'node' ? t.node.row.name || t.node.row.full_path || '/' : `${t.remaining.count} more`);

export function SpaceMapPage() {
  const query = useRef(lastSearch() ?? everythingRequest()).current;
  // Opened from the content search's results: the files that search found.
  const content = useRef(new URLSearchParams(location.search).get('source') === 'content' ? lastContentSearch() : null).current;
  const [place, setPlace] = useState<Place>({ offset: 0 });
  const [reply, setReply] = useState<SpaceMapReply | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');
  const [view, setView] = useState<'treemap' | 'sunburst'>('treemap');

  useEffect(() => {
    const abort = new AbortController();
    setLoading(true);
    setError('');
    api
      .spaceMap(
        content
          ? { source: 'content_search', query: { ...content, start: 0, end: 0 }, parent: place.parent, offset: place.offset, depth: DEPTH }
          : { source: 'search', query: { ...query, start: 0, end: 0 }, parent: place.parent, offset: place.offset, depth: DEPTH },
        abort.signal,
      )
      .then(
        (r) => {
          // A level that holds one folder alone (a single drive, a drive's root folder) repeats
          // what its parent showed: going down, the map opens that folder at once.
          const only = r.children.length === 1 && !(r.remaining && r.remaining.count > 0) ? r.children[0] : null;
          if (!place.up && place.offset === 0 && only?.parent && only.row.folder && (only.children?.length ?? 0) > 0) {
            setPlace({ parent: only.parent, offset: 0 });
            return;
          }
          setReply(r);
          setLoading(false);
        },
        (e: Error) => {
          if (e.name === 'AbortError') return;
          setLoading(false);
          if (e instanceof ApiError && (e.status === 404 || e.status === 409) && (place.parent || place.offset)) {
            setNotice('The map changed on disk; it starts again from the top.');
            setPlace({ offset: 0 });
            return;
          }
          setError(e.message);
        },
      );
    return () => abort.abort();
  }, [place]);

  const open = (tile: Tile) => {
    setNotice('');
    if (tile.kind === 'more') setPlace({ parent: tile.parent, offset: tile.remaining.offset });
    else if (tile.node.parent) setPlace({ parent: tile.node.parent, offset: 0 });
  };

  const tiles = reply ? tilesOf(reply.children, reply.remaining, reply.parent ?? undefined) : [];
  return (
    <div class="space-map">
      <h1 class="page-title">Space map</h1>
      <div class="map-bar">
        <nav class="breadcrumbs" aria-label="Breadcrumbs">
          <button class="link crumb" onClick={() => setPlace({ offset: 0, up: true })}>
            All drives
          </button>
          {reply?.breadcrumbs.map((c) => (
            <>
              <span class="sep">›</span>
              <button class="link crumb" onClick={() => setPlace({ parent: c.parent, offset: 0, up: true })}>
                {c.name}
              </button>
            </>
          ))}
        </nav>
        <span class="spacer" />
        <span class="muted">{content ? `Content search: ${content.search_content}` : `Search: ${query.search_content}`}</span>
        <select aria-label="Chart" value={view} onChange={(e) => setView(e.currentTarget.value as 'treemap' | 'sunburst')}>
          <option value="treemap">Treemap</option>
          <option value="sunburst">Sunburst</option>
        </select>
      </div>
      <div class="results-status">
        {reply && (
          <span data-testid="map-summary">
            {formatBytes(reply.total_bytes)} in {reply.total.toLocaleString('en-US')} matches
            {place.offset > 0 ? ` (from entry ${place.offset + 1})` : ''}
            {reply.zero_byte_count > 0 ? `, ${reply.zero_byte_count} empty` : ''}
            {reply.skipped_matches > 0 ? `, ${reply.skipped_matches} not placed` : ''}
          </span>
        )}
        {loading && <span class="progress" role="progressbar" aria-label="Computing the space map" />}
        {notice && <span role="status">{notice}</span>}
        {error && <Notice inline error={error} />}
      </div>
      {reply && tiles.length === 0 && !loading && <p class="muted">Nothing to show: the search has no bytes here.</p>}
      {view === 'treemap' ? <Treemap tiles={tiles} onOpen={open} /> : <Sunburst tiles={tiles} onOpen={open} />}
    </div>
  );
}

function useSize(): [RefObject<HTMLDivElement>, { w: number; h: number }] {
  const ref = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 800, h: 500 });
  useEffect(() => {
    const el = ref.current!;
    const observer = new ResizeObserver(() => setSize({ w: el.clientWidth, h: el.clientHeight }));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return [ref, size];
}

function tileTitle(t: Tile): string {
  if (t.kind === 'more') return `${t.remaining.count} more entries, ${formatBytes(t.remaining.bytes)}`;
  return `${t.node.row.full_path || t.node.row.name}\n${formatBytes(t.node.bytes)}`;
}

const HEADER_PX = 18;

function Treemap({ tiles, onOpen }: { tiles: Tile[]; onOpen: (t: Tile) => void }) {
  const [ref, size] = useSize();
  const cells: JSX.Element[] = [];
  const place = (list: Tile[], box: Rect, depth: number, colour: (i: number) => string) => {
    const rects = squarify(list.map(bytesOf), box);
    list.forEach((t, i) => {
      const r = rects[i];
      if (!r || r.w < 2 || r.h < 2) return;
      const nested = t.kind === 'node' && t.node.children && t.node.children.length > 0 && r.w > 60 && r.h > 40;
      const drillable = t.kind === 'more' || (t.node.parent !== null && t.node.row.folder);
      const key = t.kind === 'node' ? t.node.key : `more-${depth}-${i}`;
      cells.push(
        <div
          key={key}
          class={`tile depth-${depth}${t.kind === 'more' ? ' more' : ''}${drillable ? ' drillable' : ''}`}
          style={{ left: `${r.x}px`, top: `${r.y}px`, width: `${r.w}px`, height: `${r.h}px`, background: colour(i) }}
          title={tileTitle(t)}
          data-key={key}
          role={drillable ? 'button' : undefined}
          tabIndex={drillable ? 0 : undefined}
          onClick={(e) => {
            e.stopPropagation();
            if (drillable) onOpen(t);
          }}
          onKeyDown={(e) => {
            if (drillable && e.key === 'Enter') onOpen(t);
          }}
        >
          <span class="tile-label">
            {labelOf(t)} <span class="tile-bytes">{formatBytes(bytesOf(t))}</span>
          </span>
        </div>,
      );
      if (nested && t.kind === 'node') {
        const inner = { x: r.x + 2, y: r.y + HEADER_PX, w: r.w - 4, h: r.h - HEADER_PX - 2 };
        const base = colour(i);
        place(tilesOf(t.node.children!, t.node.remaining, t.node.parent ?? undefined), inner, depth + 1, () => base);
      }
    });
  };
  place(tiles, { x: 0, y: 0, w: size.w, h: size.h }, 0, (i) => PALETTE[i % PALETTE.length]);
  return (
    <div ref={ref} class="treemap" aria-label="Treemap">
      {cells}
    </div>
  );
}

function arc(cx: number, cy: number, r0: number, r1: number, a0: number, a1: number): string {
  const large = a1 - a0 > Math.PI ? 1 : 0;
  const p = (r: number, a: number) => `${cx + r * Math.sin(a)},${cy - r * Math.cos(a)}`;
  if (a1 - a0 >= 2 * Math.PI - 1e-9) a1 = a0 + 2 * Math.PI - 1e-6;
  return `M${p(r1, a0)}A${r1},${r1} 0 ${large} 1 ${p(r1, a1)}L${p(r0, a1)}A${r0},${r0} 0 ${large} 0 ${p(r0, a0)}Z`;
}

function Sunburst({ tiles, onOpen }: { tiles: Tile[]; onOpen: (t: Tile) => void }) {
  const [ref, size] = useSize();
  const radius = Math.max(40, Math.min(size.w, size.h) / 2 - 4);
  const ring = radius / (DEPTH + 0.5);
  const cx = size.w / 2;
  const cy = size.h / 2;
  const paths: JSX.Element[] = [];
  const draw = (list: Tile[], a0: number, a1: number, depth: number, colour: (i: number) => string) => {
    const total = list.reduce((s, t) => s + bytesOf(t), 0);
    if (total <= 0) return;
    let a = a0;
    list.forEach((t, i) => {
      const span = ((a1 - a0) * bytesOf(t)) / total;
      if (span < 0.002) {
        a += span;
        return;
      }
      const drillable = t.kind === 'more' || (t.node.parent !== null && t.node.row.folder);
      paths.push(
        <path
          d={arc(cx, cy, ring * (depth + 0.5), ring * (depth + 1.5) - 1, a, a + span)}
          fill={colour(i)}
          class={`segment${drillable ? ' drillable' : ''}${t.kind === 'more' ? ' more' : ''}`}
          data-key={t.kind === 'node' ? t.node.key : undefined}
          onClick={() => drillable && onOpen(t)}
        >
          <title>{tileTitle(t)}</title>
        </path>,
      );
      if (t.kind === 'node' && t.node.children?.length) {
        const base = colour(i);
        draw(tilesOf(t.node.children, t.node.remaining, t.node.parent ?? undefined), a, a + span, depth + 1, () => base);
      }
      a += span;
    });
  };
  draw(tiles, 0, 2 * Math.PI, 0, (i) => PALETTE[i % PALETTE.length]);
  return (
    <div ref={ref} class="sunburst" aria-label="Sunburst">
      <svg width={size.w} height={size.h}>
        {paths}
      </svg>
    </div>
  );
}
