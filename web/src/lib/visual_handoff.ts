// A picture handed to the visual search page by another page ("find similar pictures" on a row of
// another server, whose bytes were fetched through this one). Taken once, by the next search page.
let pending: File | null = null;

export function setPendingVisualQuery(file: File): void {
  pending = file;
}

export function takePendingVisualQuery(): File | null {
  const file = pending;
  pending = null;
  return file;
}
