// The search the user last ran, shared by the pages that work on "the current search" (the space
// map). Kept in session storage so a reload of another page still knows it.
import type { ContentSearchRequest, SearchRequest } from './types';
import { toJson } from './api';

const KEY = 'vandrelle.last-search';

export function rememberSearch(req: SearchRequest): void {
  sessionStorage.setItem(KEY, toJson(req));
}

export function lastSearch(): SearchRequest | null {
  const text = sessionStorage.getItem(KEY);
  if (!text) return null;
  try {
    // Tick bounds are written as plain integers; read them back as bigint so they stay exact.
    const parsed = JSON.parse(text.replace(/"(modified_(?:left|right))":(\d+)/g, '"$1":"$2"')) as Record<string, unknown>;
    for (const key of ['modified_left', 'modified_right']) {
      if (typeof parsed[key] === 'string') parsed[key] = BigInt(parsed[key] as string);
    }
    return parsed as unknown as SearchRequest;
  } catch {
    return null;
  }
}

const CONTENT_KEY = 'vandrelle.last-content-search';

// The content search the user last ran (the space map draws it when opened from its results).
export function rememberContentSearch(req: ContentSearchRequest): void {
  sessionStorage.setItem(CONTENT_KEY, JSON.stringify(req));
}

export function lastContentSearch(): ContentSearchRequest | null {
  const text = sessionStorage.getItem(CONTENT_KEY);
  if (!text) return null;
  try {
    return JSON.parse(text) as ContentSearchRequest;
  } catch {
    return null;
  }
}
