// A search the page refused before sending: what is wrong, in words, with the place marked in what
// was typed, and the check's own text (the one the server would give) beside it.
import { faultSentence } from '../lib/expression';

export function ExpressionProblem({ text, message, at }: { text: string; message: string; at?: number }) {
  const place = at ?? text.length;
  const marked = Array.from(text.slice(place))[0] ?? '';
  return (
    <div class="error expression-problem" role="alert">
      <span>{faultSentence(message)}</span>{' '}
      <code class="typed" aria-label={`Typed: ${text}`}>
        {text.slice(0, place)}
        <mark class="fault" aria-label="Here">
          {marked || '\u00a0'}
        </mark>
        {text.slice(place + marked.length)}
      </code>{' '}
      <span class="muted">({message})</span>
    </div>
  );
}
