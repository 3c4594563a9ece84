// Files dropped from the desktop onto the upload area while the page runs in the desktop program:
// the program reports the drag with the dropped paths and the pointer position (the web view gives
// the page no files of its own then), expands the paths into files and folders
// (`list_dropped_upload_entries`) and hands out each listed file's bytes in chunks
// (`read_dropped_upload_file`), so no process ever holds a large file whole at once.
import { api } from './api';
import { bytesFromBase64 } from './desktop_codec';
import type { DesktopBridge } from './desktop';
import { foldersOf } from './uploads';
import type { UploadItem } from './types';

export interface DragPayload {
  paths: string[];
  position: { x: number; y: number };
}

export interface DroppedEntries {
  files: { full_path: string; relative_path: string }[];
  directories: string[];
  errors: { path: string; error: string }[];
}

// One row of the upload list: a file, the folders alone, or a path that could not be used.
export interface DropRow {
  kind: 'file' | 'folders' | 'error';
  label: string;
  fullPath?: string;
  error?: string;
}

// Half the most the program hands out per call: each chunk crosses the bridge as Base64 text, and
// the program's memory holds a few copies of one chunk's text while it answers.
export const CHUNK_BYTES = 4 << 20;
const PARALLEL = 3;

// The rows of a listing, in its order: one per file (or one folder-only row when there are folders
// but no files, so empty folders are made too), then one per error.
export function dropRows(entries: DroppedEntries): DropRow[] {
  const rows: DropRow[] = entries.files.map((f) => ({ kind: 'file', label: f.relative_path, fullPath: f.full_path }));
  if (entries.files.length === 0 && entries.directories.length > 0) rows.push({ kind: 'folders', label: entries.directories[0] });
  for (const e of entries.errors) rows.push({ kind: 'error', label: e.path, error: e.error });
  return rows;
}

// A listed file's bytes, read chunk by chunk.
export async function readDroppedFile(bridge: DesktopBridge, fullPath: string): Promise<Blob> {
  const parts: Uint8Array[] = [];
  for (let offset = 0; ; ) {
    const chunk = await bridge.invoke<{ bytes_base64: string; eof: boolean }>('read_dropped_upload_file', {
      path: fullPath,
      offset,
      length: CHUNK_BYTES,
    });
    const bytes = bytesFromBase64(chunk.bytes_base64);
    parts.push(bytes);
    offset += bytes.length;
    if (chunk.eof) break;
  }
  return new Blob(parts as BlobPart[]);
}

// Uploads the rows into `folder`, at most three at a time; the first request (or the folder-only
// row) also creates every folder of the listing. Reports each row's outcome as it arrives.
export async function uploadDropped(
  bridge: DesktopBridge,
  folder: string,
  entries: DroppedEntries,
  onItems: (items: UploadItem[]) => void,
): Promise<void> {
  const rows = dropRows(entries);
  const dirs = foldersOf([], entries.directories);
  let dirsSent = false;
  const takeDirs = () => {
    if (dirsSent) return [];
    dirsSent = true;
    return dirs;
  };
  const failed = (row: DropRow, error: string): UploadItem => ({ relative_path: row.label, target_path: '', status: 'failed', error });
  const work = rows.filter((r) => r.kind !== 'error');
  onItems(rows.filter((r) => r.kind === 'error').map((r) => failed(r, r.error ?? '')));
  let next = 0;
  const worker = async () => {
    while (next < work.length) {
      const row = work[next++];
      try {
        const form = new FormData();
        for (const d of takeDirs()) form.append('dirs', d);
        if (row.kind === 'file') form.append('files', await readDroppedFile(bridge, row.fullPath!), row.label);
        onItems((await api.upload(folder, form)).results);
      } catch (e) {
        onItems([failed(row, e instanceof Error ? e.message : String(e))]);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL, work.length) }, worker));
}
