// Highlight ranges of a result row: a flat list of [start, end) pairs in UTF-16 code units, which
// is how JS strings index, so they cut the text directly. A list that breaks the rules (odd
// length, an empty or backwards range, overlap with the previous range, an end past the text) is
// ignored whole rather than guessed at.

export interface Piece {
  text: string;
  mark: boolean;
}

export function validRanges(ranges: number[] | undefined, textLength: number): boolean {
  if (!ranges || ranges.length === 0 || ranges.length % 2 !== 0) return false;
  let previousEnd = 0;
  for (let i = 0; i < ranges.length; i += 2) {
    const start = ranges[i];
    const end = ranges[i + 1];
    if (!Number.isInteger(start) || !Number.isInteger(end)) return false;
    if (start < previousEnd || end <= start || end > textLength) return false;
    previousEnd = end;
  }
  return true;
}

export function splitHighlights(text: string, ranges: number[] | undefined): Piece[] {
  if (!validRanges(ranges, text.length)) return [{ text, mark: false }];
  const pieces: Piece[] = [];
  let at = 0;
  for (let i = 0; i < ranges!.length; i += 2) {
    const [start, end] = [ranges![i], ranges![i + 1]];
    if (start > at) pieces.push({ text: text.slice(at, start), mark: false });
    pieces.push({ text: text.slice(start, end), mark: true });
    at = end;
  }
  if (at < text.length) pieces.push({ text: text.slice(at), mark: false });
  return pieces;
}
