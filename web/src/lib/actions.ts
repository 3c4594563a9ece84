// What Enter and Ctrl+Enter do with a result row: open it with its default application, or show
// it selected in the file manager. Both act on the machine that holds the row; rows of another
// server are not forwarded yet, so for them both say so instead of acting on the wrong machine.
import { api, type ApiError } from './api';
import type { SearchResultItem } from './types';

export interface RowActions {
  open: ((row: SearchResultItem) => Promise<void>) | null;
  reveal: ((row: SearchResultItem) => Promise<void>) | null;
}

export const REMOTE_UNAVAILABLE = 'Files of another server cannot be opened from here yet.';

export const rowActions: RowActions = {
  open: async (row) => {
    if (row.is_local === false) throw new Error(REMOTE_UNAVAILABLE);
    await api.openFile(row.full_path);
  },
  reveal: async (row) => {
    if (row.is_local === false) throw new Error(REMOTE_UNAVAILABLE);
    await api.locate(row.full_path);
  },
};

export const OPEN_UNAVAILABLE = 'Opening files is not available in this version of the daemon.';
export const REVEAL_UNAVAILABLE = 'Showing files in the file manager is not available in this version of the daemon.';

// The clipboard routes say what went wrong in "message" of their JSON body.
export function clipboardError(error: ApiError): string {
  try {
    const body = JSON.parse(error.body) as { message?: unknown };
    if (typeof body.message === 'string' && body.message) return body.message;
  } catch {
    // Not JSON.
  }
  return error.message;
}
