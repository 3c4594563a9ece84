// The name search of the context-search window: the typed letters asked of the name index, the
// entries inside the captured window's own folders first, then the rest of the index; and the
// small rules that turn what the window capture reports into what a person reads (paths, not
// file URIs; recognised text without the recogniser's noise).
import { api } from '../lib/api';
import { normaliseSimple } from '../lib/expression';
import type { SearchRequest } from '../lib/types';
import { everythingRequest, initialForm } from './search_request';

export interface NameHit {
  path: string;
  name: string;
  folder: boolean;
  // Inside one of the captured window's folders.
  inWindow: boolean;
  marks?: number[];
}

// How many entries each of the two asks returns; the list shows the first `SHOWN` of both.
const IN_WINDOW = 30;
const ELSEWHERE = 60;
export const SHOWN = 60;

// A path as a person reads it: a local file URI becomes its path (percent escapes decoded); any
// other text is left as it is.
export function plainPath(text: string): string {
  if (!text.startsWith('file://')) return text;
  const rest = text.slice('file://'.length);
  const path = rest.startsWith('localhost/') ? rest.slice('localhost'.length) : rest;
  if (!path.startsWith('/')) return text;
  try {
    const decoded = decodeURIComponent(path);
    return decoded.length > 1 ? decoded.replace(/\/+$/, '') : decoded;
  } catch {
    return text;
  }
}

// The path filter that keeps entries below the window's folders: each folder with a trailing
// "/", joined as alternatives. Folders whose names hold the filter's own operator or wildcard
// characters cannot be written there and are left out; none left: no filter.
export function windowFolderFilter(folders: string[]): string | null {
  const usable = [...new Set(folders.map((f) => plainPath(f).replace(/\/+$/, '')).filter((f) => f.startsWith('/') && f !== '/' && !/[*?<>]/.test(f)))];
  if (usable.length === 0) return null;
  return usable.map((f) => `${f}/`).join('<or>');
}

export type NameSearch = { ok: true; hits: NameHit[] } | { ok: false; message: string };

function request(query: string): SearchRequest | string {
  const normalised = normaliseSimple(query);
  if (!normalised.ok) return `The search cannot be read: ${normalised.message}.`;
  return {
    ...everythingRequest(),
    search_content: normalised.text === '' ? '*' : normalised.text,
    wildcard_param: initialForm.wildcard,
    highlight: 'match',
  };
}

function hitsOf(rows: { full_path: string; name: string; folder: boolean; hl?: { name?: number[] } }[], inWindow: boolean): NameHit[] {
  return rows.map((r) => ({ path: r.full_path, name: r.name, folder: r.folder, inWindow, marks: r.hl?.name }));
}

// The entries whose names match `query`: those below `folders` (the captured window's) first, each
// entry once. Both asks go out together; `signal` ends both when the user typed on.
export async function searchNames(query: string, folders: string[], signal: AbortSignal): Promise<NameSearch> {
  const base = request(query);
  if (typeof base === 'string') return { ok: false, message: base };
  const filter = windowFolderFilter(folders);
  const inWindow = filter
    ? api.search({ ...base, end: IN_WINDOW, path: filter, path_mode: 'wildcard' } as SearchRequest, signal)
    : Promise.resolve(null);
  const elsewhere = api.search({ ...base, end: ELSEWHERE }, signal);
  const [near, far] = await Promise.all([inWindow, elsewhere]);
  const hits = near ? hitsOf(near.data, true) : [];
  const seen = new Set(hits.map((h) => h.path));
  for (const hit of hitsOf(far.data, false)) {
    if (seen.has(hit.path)) continue;
    seen.add(hit.path);
    hits.push(hit);
  }
  return { ok: true, hits: hits.slice(0, SHOWN) };
}

export function parentOf(path: string): string {
  const at = path.replace(/\/+$/, '').lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at);
}

export interface RecognisedText {
  text: string;
  confidence: number;
}

const CJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff]/gu;
const LATIN = /[A-Za-z\u00c0-\u024f]/gu;
// Below this the recogniser was guessing.
export const CONFIDENCE_FLOOR = 0.5;

// The recognised lines worth showing: confident ones with at least two letters or digits; on a
// screen whose text is Latin, a line of CJK glyphs is the recogniser misreading icons or texture
// unless it is nearly certain of it.
export function shownRecognisedText<T extends RecognisedText>(rows: T[]): T[] {
  const letters = (t: string) => (t.match(/[\p{L}\p{N}]/gu) ?? []).length;
  const kept = rows.filter((r) => r.confidence >= CONFIDENCE_FLOOR && letters(r.text) >= 2);
  let latin = 0;
  let cjk = 0;
  for (const r of kept) {
    latin += (r.text.match(LATIN) ?? []).length;
    cjk += (r.text.match(CJK) ?? []).length;
  }
  if (latin <= cjk * 3) return kept;
  return kept.filter((r) => (r.text.match(CJK) ?? []).length === 0 || r.confidence >= 0.9);
}
