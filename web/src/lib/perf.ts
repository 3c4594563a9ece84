// Keystroke-to-paint timings of the result list: the search field notes when a query was typed,
// the list notes when the first rows of that query reached the screen. The bench reads
// window.__vandrellePaints; nothing else depends on it.
interface PaintTiming {
  query: string;
  ms: number;
}

declare global {
  interface Window {
    __vandrellePaints?: PaintTiming[];
  }
}

const typedAt = new Map<string, number>();

export function noteTyped(query: string, at: number): void {
  typedAt.set(query, at);
  if (typedAt.size > 64) typedAt.delete(typedAt.keys().next().value!);
}

export function notePainted(query: string): void {
  const at = typedAt.get(query);
  if (at === undefined) return;
  typedAt.delete(query);
  // A frame callback runs just before the frame is painted; a task queued from it runs once the
  // frame is out, which is when the rows are on screen.
  requestAnimationFrame(() =>
    setTimeout(() => {
      const list = (window.__vandrellePaints ??= []);
      list.push({ query, ms: performance.now() - at });
      if (list.length > 1000) list.shift();
    }, 0),
  );
}
