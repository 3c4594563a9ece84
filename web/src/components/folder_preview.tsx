// A folder's first entries (folders first) under the result list, with an upload area: files or a
// whole folder picked or dropped here go into this folder, and every item's outcome is listed.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { desktopBridge } from '../lib/desktop';
import { uploadDropped, type DragPayload, type DroppedEntries } from '../lib/desktop_drop';
import type { FolderPreview, UploadItem } from '../lib/types';
import { pickedFromDrop, pickedFromInput, uploadInto, type PickedFile } from '../lib/uploads';
import { HitActions, useHitActionSet } from './hit_actions';
import { FileIcon, FolderIcon } from './icons';
import { Notice } from './notice';

// How many entries the preview asks for.
const PREVIEW_LIMIT = 50;

export interface FolderPreviewPanelProps {
  path: string;
  // Files dropped onto the folder's row, handed over to be uploaded here.
  dropped: { files: PickedFile[]; folders: string[]; seq: number } | null;
  onClose: () => void;
  // Called after an upload, so the page can search again.
  onUploaded: () => void;
}

export function FolderPreviewPanel(props: FolderPreviewPanelProps) {
  const [preview, setPreview] = useState<FolderPreview | null>(null);
  const [error, setError] = useState('');
  const [items, setItems] = useState<UploadItem[]>([]);
  const [busy, setBusy] = useState(false);
  const [reload, setReload] = useState(0);
  const [over, setOver] = useState(false);
  // The folder picker's attribute is not a standard one, so it is set on the element itself.
  const folderInput = useRef<HTMLInputElement>(null);
  useEffect(() => folderInput.current?.setAttribute('webkitdirectory', ''), []);
  const zone = useRef<HTMLDivElement>(null);
  const listing = useRef(false);
  const [notice, setNotice] = useState('');
  const actions = useHitActionSet(setNotice);

  useEffect(() => {
    const abort = new AbortController();
    setError('');
    api.folderPreview(props.path, PREVIEW_LIMIT, abort.signal).then(setPreview, (e: Error) => {
      if (e.name !== 'AbortError') setError(e.message);
    });
    return () => abort.abort();
  }, [props.path, reload]);

  const upload = async (files: PickedFile[], folders: string[]) => {
    if (files.length === 0 && folders.length === 0) return;
    setBusy(true);
    setError('');
    setItems([]);
    try {
      await uploadInto(props.path, files, folders, (more) => setItems((all) => [...all, ...more]));
    } catch (e) {
      setError((e as Error).message);
    }
    setBusy(false);
    setReload((r) => r + 1);
    props.onUploaded();
  };

  useEffect(() => {
    if (props.dropped) upload(props.dropped.files, props.dropped.folders);
  }, [props.dropped?.seq]);

  // Inside the desktop program a drop from the desktop arrives as the program's drag events with
  // the dropped paths; the files are listed and read through the program. A drop while a listing
  // still runs is ignored.
  useEffect(() => {
    const bridge = desktopBridge();
    if (!bridge) return;
    const inZone = (p: DragPayload) => {
      const hit = document.elementFromPoint(p.position.x, p.position.y);
      return !!hit && !!zone.current?.contains(hit);
    };
    const drop = async (p: DragPayload) => {
      setOver(false);
      if (!inZone(p) || listing.current || p.paths.length === 0) return;
      listing.current = true;
      setBusy(true);
      setError('');
      setItems([]);
      try {
        const entries = await bridge.invoke<DroppedEntries>('list_dropped_upload_entries', { paths: p.paths });
        listing.current = false;
        await uploadDropped(bridge, props.path, entries, (more) => setItems((all) => [...all, ...more]));
      } catch (e) {
        setError(e instanceof Error ? e.message : String(e));
      }
      listing.current = false;
      setBusy(false);
      setReload((r) => r + 1);
      props.onUploaded();
    };
    const stops: Promise<() => void>[] = [
      bridge.listen<DragPayload>('drag-enter', (e) => setOver(inZone(e.payload))),
      bridge.listen<DragPayload>('drag-over', (e) => setOver(inZone(e.payload))),
      bridge.listen<DragPayload>('drag-leave', () => setOver(false)),
      bridge.listen<DragPayload>('drag-drop', (e) => void drop(e.payload)),
    ];
    return () => stops.forEach((s) => void s.then((stop) => stop()));
  }, [props.path]);

  return (
    <section class="folder-preview" aria-label="Folder preview">
      <header>
        <FolderIcon />
        <strong class="preview-path">{props.path}</strong>
        {preview && (
          <span class="muted">
            {preview.total_children.toLocaleString('en-US')} entries{preview.truncated ? `, first ${preview.children.length} shown` : ''}
          </span>
        )}
        <button class="link" onClick={props.onClose}>
          Close
        </button>
      </header>
      <Notice notice={notice} error={error} />
      {preview && (
        <ul class="preview-entries" aria-label="Folder entries">
          {preview.children.map((entry) => (
            <li>
              {entry.is_dir ? <FolderIcon /> : <FileIcon />}
              <span class="entry-name">{entry.name}</span>
              <HitActions hit={{ full_path: entry.full_path, name: entry.name, folder: entry.is_dir, is_local: true }} actions={actions} notify={setNotice} compact />
            </li>
          ))}
          {preview.children.length === 0 && <li class="muted">This folder is empty.</li>}
        </ul>
      )}
      <div
        ref={zone}
        class={`upload-zone${over ? ' over' : ''}`}
        aria-label="Upload into this folder"
        role="group"
        onDragOver={(e) => {
          e.preventDefault();
          setOver(true);
        }}
        onDragLeave={() => setOver(false)}
        onDrop={async (e) => {
          e.preventDefault();
          setOver(false);
          // The desktop program delivers desktop drops through its own events.
          if (!e.dataTransfer || (desktopBridge() && e.dataTransfer.types.includes('Files'))) return;
          const picked = await pickedFromDrop(e.dataTransfer);
          upload(picked.files, picked.folders);
        }}
      >
        <span>Drop files or a folder here, or</span>
        <label class="button">
          Upload files
          <input type="file" multiple hidden aria-label="Upload files" onChange={(e) => upload(pickedFromInput(e.currentTarget.files), [])} />
        </label>
        <label class="button">
          Upload a folder
          <input
            type="file"
            hidden
            aria-label="Upload a folder"
            ref={folderInput}
            onChange={(e) => upload(pickedFromInput(e.currentTarget.files), [])}
          />
        </label>
        {busy && <span class="progress" role="progressbar" aria-label="Uploading" />}
      </div>
      {items.length > 0 && (
        <ul class="upload-results" aria-label="Upload results">
          {items.map((item) => (
            <li class={`upload-${item.status}`}>
              <span class="status">{item.status}</span> {item.relative_path}
              {item.error && <span class="error"> {item.error}</span>}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
