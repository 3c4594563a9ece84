import { splitHighlights } from '../lib/highlight';

// A text with its highlight ranges marked; an invalid range list shows the text unmarked.
export function Highlighted({ text, ranges }: { text: string; ranges?: number[] }) {
  return (
    <>
      {splitHighlights(text, ranges).map((p) => (p.mark ? <mark>{p.text}</mark> : p.text))}
    </>
  );
}
