// A virtual list: only the rows in view are in the DOM, so a million rows cost what thirty do.
// Browsers cap an element's height (about 33 million pixels in Chromium), so past MAX_SCROLL_PX
// the scroll range is scaled: the scrollbar maps linearly onto the row positions.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

const MAX_SCROLL_PX = 8_000_000;
// Rows drawn beyond each edge of the view, so a small scroll shows drawn rows at once.
const OVERSCAN = 4;

export interface VirtualListProps {
  count: number;
  rowHeight: number;
  renderRow: (index: number) => ComponentChildren;
  // The row to keep in view (the keyboard selection), or -1.
  focusIndex: number;
  onRange: (first: number, last: number) => void;
  // A new value starts the list again at its top (a new query's rows).
  resetKey: string;
  // Without a label the list is the body (a row group) of a grid its caller draws around it.
  label?: string;
}

export function VirtualList({ count, rowHeight, renderRow, focusIndex, onRange, resetKey, label }: VirtualListProps) {
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(600);

  const fullHeight = count * rowHeight;
  const scrollHeight = Math.min(fullHeight, MAX_SCROLL_PX);
  const maxScroll = Math.max(0, scrollHeight - viewHeight);
  const maxFull = Math.max(0, fullHeight - viewHeight);
  const scale = maxScroll > 0 ? maxFull / maxScroll : 1;
  const position = Math.min(scrollTop, maxScroll) * scale;
  const first = Math.max(0, Math.floor(position / rowHeight) - OVERSCAN);
  const last = Math.min(count - 1, Math.floor((position + viewHeight) / rowHeight) + OVERSCAN);

  useLayoutEffect(() => {
    const el = box.current!;
    const observer = new ResizeObserver(() => setViewHeight(el.clientHeight || 600));
    observer.observe(el);
    setViewHeight(el.clientHeight || 600);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (count > 0) onRange(first, last);
  }, [first, last, count]);

  useLayoutEffect(() => {
    if (box.current) box.current.scrollTop = 0;
    setScrollTop(0);
  }, [resetKey]);

  // Keep the focused row in view.
  useEffect(() => {
    const el = box.current;
    if (!el || focusIndex < 0) return;
    const top = focusIndex * rowHeight;
    let wanted = position;
    if (top < position) wanted = top;
    else if (top + rowHeight > position + viewHeight) wanted = top + rowHeight - viewHeight;
    if (wanted !== position) el.scrollTop = wanted / scale;
  }, [focusIndex]);

  const rows = [];
  for (let i = first; i <= last; i++) rows.push(renderRow(i));
  // The drawn block sits where the view is; rows inside it start at the first drawn row.
  const blockTop = Math.min(scrollTop, maxScroll) + (first * rowHeight - position);

  return (
    <div
      ref={box}
      class="vlist"
      role={label ? 'grid' : 'rowgroup'}
      aria-label={label}
      aria-rowcount={label ? count : undefined}
      onScroll={(e) => setScrollTop((e.currentTarget as HTMLDivElement).scrollTop)}
    >
      <div class="vlist-spacer" style={{ height: `${scrollHeight}px` }}>
        <div class="vlist-block" style={{ transform: `translateY(${blockTop}px)` }}>
          {rows}
        </div>
      </div>
    </div>
  );
}
