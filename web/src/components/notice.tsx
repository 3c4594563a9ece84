// The outcome of an action: a notice (read out as a status) and an error (read out as an alert),
// each shown only when it has a text. The error stands above the notice, except with `errorLast`,
// where the notice says what was started and the error what went wrong after it. `inline` puts
// them in a line of text (a status line beside counts) instead of paragraphs of their own.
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
    <Line class="notice" role="status" data-testid={testId}>
      {notice}
    </Line>
  );
  const errorLine = error && (
    <Line class="error" role="alert">
      {error}
    </Line>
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
