// Turning what the user picked or dropped into upload requests: every folder of the tree first (as
// "dirs" fields of the first request), then one request per file whose name is its path relative
// to the dropped or picked folder. The daemon answers one record per item.
import { api } from './api';
import type { UploadItem } from './types';

export interface PickedFile {
  file: File;
  relativePath: string; // "a.txt", or "tree/sub/a.txt" inside a picked folder
}

// The folders that hold the files, parents before children, each once.
export function foldersOf(files: PickedFile[], extra: string[] = []): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  const add = (dir: string) => {
    if (dir === '' || seen.has(dir)) return;
    const slash = dir.lastIndexOf('/');
    if (slash > 0) add(dir.slice(0, slash));
    seen.add(dir);
    out.push(dir);
  };
  for (const dir of extra) add(dir);
  for (const f of files) {
    const slash = f.relativePath.lastIndexOf('/');
    if (slash > 0) add(f.relativePath.slice(0, slash));
  }
  return out;
}

// Files from an <input type="file">, with the folder-relative names a folder pick gives them.
export function pickedFromInput(list: FileList | null): PickedFile[] {
  return Array.from(list ?? []).map((file) => ({ file, relativePath: file.webkitRelativePath || file.name }));
}

// Files and empty folders of a drop, walking dropped folders.
export async function pickedFromDrop(data: DataTransfer): Promise<{ files: PickedFile[]; folders: string[] }> {
  const files: PickedFile[] = [];
  const folders: string[] = [];
  const entries = Array.from(data.items)
    .map((item) => item.webkitGetAsEntry?.())
    .filter((e): e is FileSystemEntry => !!e);
  if (entries.length === 0) return { files: Array.from(data.files).map((file) => ({ file, relativePath: file.name })), folders };
  const walk = async (entry: FileSystemEntry, prefix: string): Promise<void> => {
    const name = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isFile) {
      const file = await new Promise<File>((resolve, reject) => (entry as FileSystemFileEntry).file(resolve, reject));
      files.push({ file, relativePath: name });
      return;
    }
    folders.push(name);
    const reader = (entry as FileSystemDirectoryEntry).createReader();
    for (;;) {
      const batch = await new Promise<FileSystemEntry[]>((resolve, reject) => reader.readEntries(resolve, reject));
      if (batch.length === 0) break;
      for (const child of batch) await walk(child, name);
    }
  };
  for (const entry of entries) await walk(entry, '');
  return { files, folders };
}

// Sends the requests one after another and reports every item's outcome as it arrives.
export async function uploadInto(
  folder: string,
  files: PickedFile[],
  folders: string[],
  onItems: (items: UploadItem[]) => void,
): Promise<void> {
  const dirs = foldersOf(files, folders);
  if (files.length === 0 && dirs.length > 0) {
    const form = new FormData();
    for (const d of dirs) form.append('dirs', d);
    onItems((await api.upload(folder, form)).results);
    return;
  }
  for (let i = 0; i < files.length; i++) {
    const form = new FormData();
    if (i === 0) for (const d of dirs) form.append('dirs', d);
    form.append('files', files[i].file, files[i].relativePath);
    onItems((await api.upload(folder, form)).results);
  }
}
