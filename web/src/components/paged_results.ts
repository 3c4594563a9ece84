// Pages of a result list, asked for as the list scrolls. A new query key drops every page and
// aborts requests still on their way; replies for an older key are ignored.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ResultPage } from '../lib/types';

export const PAGE_ROWS = 100;
// Pages kept in memory; the oldest are dropped, and asked again when scrolled back to.
const MAX_PAGES = 200;

export type PageFetcher<Row> = (start: number, end: number, signal: AbortSignal) => Promise<ResultPage<Row>>;

export interface PagedResults<Row> {
  total: number | null;
  row: (index: number) => Row | undefined;
  ensure: (first: number, last: number) => void;
  loading: boolean;
  error: string;
  // The query key whose first page is shown (for paint timing).
  shownKey: string;
}

export function usePagedResults<Row>(key: string, fetchPage: PageFetcher<Row> | null): PagedResults<Row> {
  const state = useRef({
    key: '',
    pages: new Map<number, Row[]>(),
    pending: new Set<number>(),
    total: null as number | null,
    error: '',
    abort: new AbortController(),
    shownKey: '',
  });
  const [, setVersion] = useState(0);
  const bump = () => setVersion((v) => v + 1);

  const load = (page: number) => {
    const s = state.current;
    if (!fetchPage || s.pending.has(page)) return;
    // Until the first page of the current key arrives, the map still holds the previous query's
    // rows, which stay on screen; only page 0 may be asked for then.
    if (s.shownKey === s.key ? s.pages.has(page) : page !== 0) return;
    const myKey = s.key;
    s.pending.add(page);
    bump();
    fetchPage(page * PAGE_ROWS, page * PAGE_ROWS + PAGE_ROWS - 1, s.abort.signal).then(
      (reply) => {
        if (state.current.key !== myKey) return;
        s.pending.delete(page);
        if (s.shownKey !== myKey) {
          s.pages = new Map();
          s.shownKey = myKey;
        }
        s.pages.set(page, reply.data);
        if (s.pages.size > MAX_PAGES) s.pages.delete(s.pages.keys().next().value!);
        s.total = reply.total;
        s.error = '';
        bump();
      },
      (err: Error) => {
        if (state.current.key !== myKey || err.name === 'AbortError') return;
        s.pending.delete(page);
        s.error = err.message;
        if (page === 0) {
          s.total = null;
          s.pages = new Map();
          s.shownKey = myKey;
        }
        bump();
      },
    );
  };

  // A layout effect runs right after the render that made the new key, where a plain effect would
  // wait for the next frame: the request leaves one frame sooner after each keystroke.
  useLayoutEffect(() => {
    const s = state.current;
    s.abort.abort();
    s.abort = new AbortController();
    s.key = key;
    s.pending.clear();
    s.error = '';
    if (fetchPage) load(0);
    else bump();
  }, [key]);

  const s = state.current;
  return {
    total: s.total,
    row: (index) => s.pages.get(Math.floor(index / PAGE_ROWS))?.[index % PAGE_ROWS],
    ensure: (first, last) => {
      for (let p = Math.floor(first / PAGE_ROWS); p <= Math.floor(last / PAGE_ROWS); p++) load(p);
    },
    loading: s.pending.size > 0,
    error: s.error,
    shownKey: s.shownKey,
  };
}
