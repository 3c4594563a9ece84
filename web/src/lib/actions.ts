// What Enter and Ctrl+Enter do with a result row. The daemon has no route yet that opens a file or
// shows it in the file manager; until it has, both say so instead of failing silently. A later
// route only needs to fill in `open` and `reveal`.
import type { SearchResultItem } from './types';

export interface RowActions {
  open: ((row: SearchResultItem) => Promise<void>) | null;
  reveal: ((row: SearchResultItem) => Promise<void>) | null;
}

export const rowActions: RowActions = { open: null, reveal: null };

export const OPEN_UNAVAILABLE = 'Opening files is not available in this version of the daemon.';
export const REVEAL_UNAVAILABLE = 'Showing files in the file manager is not available in this version of the daemon.';
