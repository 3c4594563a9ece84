// The outcome of an action: a notice (read out as a status) and an error (read out as an alert),
// each shown only when it has a text. The error stands above the notice, except with `errorLast`,
// where the notice says what was started and the error what went wrong after it. `inline` puts
// them in a line of text (a status line beside counts) instead of paragraphs of their own.
// A line whose sentence stands for a server's technical text has a "Details" toggle after it,
// outside the line, so that what is read out is the sentence alone.
import { useState } from 'preact/hooks';
import { detailsOf } from '../lib/plain_errors';

export function Notice({
  notice,
  error,
  errorLast = false,
  inline = false,
  testId,
}: {
  notice?: string;
  error?: string;
  errorLast?: boolean;
  inline?: boolean;
  testId?: string;
}) {
  const Line = inline ? 'span' : 'p';
  const noticeLine = notice && (
    <>
      <Line class="notice" role="status" data-testid={testId}>
        {notice}
      </Line>
      <DetailsToggle key={notice} text={notice} />
    </>
  );
  const errorLine = error && (
    <>
      <Line class="error" role="alert">
        {error}
      </Line>
      <DetailsToggle key={error} text={error} />
    </>
  );
  return errorLast ? (
    <>
      {noticeLine}
      {errorLine}
    </>
  ) : (
    <>
      {errorLine}
      {noticeLine}
    </>
  );
}

// The "Details" button of a sentence shown for a server's text, and that text when opened; nothing
// for a text of the page's own. Phrasing content only, so it fits inside a line of text.
export function DetailsToggle({ text }: { text: string }) {
  const [open, setOpen] = useState(false);
  const technical = detailsOf(text);
  if (!technical) return null;
  return (
    <span class="error-details">
      <button type="button" class="link" aria-expanded={open} onClick={() => setOpen(!open)}>
        Details
      </button>
      {open && <code data-testid="error-details">{technical}</code>}
    </span>
  );
}
