// Texts and helpers of acting on result rows that more than one page uses. The actions themselves
// (open, show in folder, download, find similar, play) are the shared row component's.
import type { ApiError } from './api';

// Opening and showing act on the machine that holds the row; rows of another server are not
// forwarded there (the file would open on that machine's screen, not this one's).
export const REMOTE_UNAVAILABLE = 'Files of another server cannot be opened from here: download them instead.';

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
