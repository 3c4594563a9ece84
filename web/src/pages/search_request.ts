// The search form's state and the request it makes: simple syntax converted to tokens (and
// checked) in wildcard mode, bounds converted to the index's units, an empty query asking for
// every entry.
import { normaliseSimple } from '../lib/expression';
import type { HighlightMode, SearchRequest, SortBy, WildcardParam } from '../lib/types';
import { dayEndTicks, dayStartTicks, sizeBound, type SizeUnit } from '../lib/units';

export interface SearchForm {
  text: string;
  mode: 'wildcard' | 'regex';
  searchBy: 'name' | 'full_path';
  caseSensitive: boolean;
  kind: 0 | 1 | 2;
  ext: string;
  wildcard: WildcardParam;
  sizeMin: string;
  sizeMax: string;
  sizeUnit: SizeUnit;
  dateFrom: string;
  dateTo: string;
  highlight: HighlightMode | 'off';
  pinFirst: boolean;
  useGroups: boolean;
  drives: number[];
  sortBy: SortBy;
  sortAsc: boolean;
}

export const initialForm: SearchForm = {
  text: '',
  mode: 'wildcard',
  searchBy: 'name',
  caseSensitive: false,
  kind: 0,
  ext: '',
  wildcard: {
    match_prefix: false,
    match_suffix: false,
    match_whole_word: false,
    match_diacritics: false,
    ignore_punctuation: false,
    ignore_whitespace: false,
  },
  sizeMin: '',
  sizeMax: '',
  sizeUnit: 'KB',
  dateFrom: '',
  dateTo: '',
  highlight: 'match',
  pinFirst: true,
  useGroups: true,
  drives: [],
  sortBy: 'name',
  sortAsc: true,
};

// Every entry, by name: what an empty search field asks.
export function everythingRequest(): SearchRequest {
  return {
    mode: 'wildcard',
    search_content: '*',
    case_sensitive: false,
    content_plugin: [''],
    search_by: 'name',
    sort_by: 'name',
    sort_asc: true,
    start: 0,
    end: 0,
    kind: 0,
  };
}

// A refused expression names its fault (`message`, the server's words) and where it is in what
// was typed (`at`, a UTF-16 index of the search text).
export type Built = { ok: true; request: SearchRequest } | { ok: false; message: string; at?: number };

// `annotations` is the state of the pins and groups: off, or on with or without pinned entries.
// Pinned-first is asked only when something is pinned: without pins it orders nothing, and the
// server's reordering pass over every match would cost time on each keystroke.
export interface AnnotationFlags {
  enabled: boolean;
  anyPinned: boolean;
}

export function buildRequest(form: SearchForm, annotations: AnnotationFlags): Built {
  let content = form.text;
  if (form.mode === 'wildcard') {
    const normalised = normaliseSimple(form.text);
    if (!normalised.ok) return { ok: false, message: normalised.message, at: normalised.at };
    content = normalised.text;
  }
  const request: SearchRequest = {
    ...everythingRequest(),
    mode: form.mode,
    search_content: content === '' ? '*' : content,
    case_sensitive: form.caseSensitive,
    search_by: form.searchBy,
    sort_by: form.sortBy,
    sort_asc: form.sortAsc,
    kind: form.kind,
  };
  const sizeLeft = sizeBound(form.sizeMin, form.sizeUnit);
  const sizeRight = sizeBound(form.sizeMax, form.sizeUnit);
  if (sizeLeft !== undefined) request.size_left = sizeLeft;
  if (sizeRight !== undefined) request.size_right = sizeRight;
  const from = dayStartTicks(form.dateFrom);
  const until = dayEndTicks(form.dateTo);
  if (from !== undefined) request.modified_left = from;
  if (until !== undefined) request.modified_right = until;
  if (form.kind === 2) {
    const ext = form.ext
      .split(/[\s,;]+/)
      .map((e) => e.replace(/^\./, ''))
      .filter((e) => e !== '');
    if (ext.length > 0) request.ext = ext;
  }
  if (form.mode === 'wildcard') request.wildcard_param = form.wildcard;
  if (annotations.enabled) {
    if (annotations.anyPinned) request.pin_priority = form.pinFirst;
    request.use_groups = form.useGroups;
  }
  if (form.drives.length > 0) request.drive_scope = { drive_indices: form.drives };
  if (form.highlight !== 'off') request.highlight = form.highlight;
  return { ok: true, request };
}
