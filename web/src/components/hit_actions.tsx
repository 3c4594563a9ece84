// What every result row of every page can do with its file: open it with its default application,
// show it in the file manager, download it, copy its path (the browser's clipboard, which works
// wherever the page does), and for a picture find similar pictures, for a recording play it. One component, so a hit acts the same on the name search, the content,
// visual and audio searches, the duplicate finder, a remote server's folder and the launcher.
// Enter opens and Ctrl+Enter shows the focused row, as on the search page.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { REMOTE_UNAVAILABLE } from '../lib/actions';
import { api, downloadFile, fileBlob } from '../lib/api';
import { baseName, isPicture, isRecording, isVideo, useLocalServerName } from '../lib/files';
import { navigate } from '../lib/router';
import { setPendingVisualQuery } from '../lib/visual_handoff';
import { ActionIcon, type ActionIconName } from './icons';

export interface HitFile {
  full_path: string;
  name?: string;
  server_name?: string;
  // True or false when the row says where it lives; absent: decided by its server's name.
  is_local?: boolean;
  folder?: boolean;
  // Where a recording should start playing (the matching passage of an audio hit).
  start_ms?: number;
}

export type Notify = (text: string) => void;

const nameOf = (hit: HitFile) => hit.name || baseName(hit.full_path);

// The server that holds the row when it is another one, else undefined.
export function peerOf(hit: HitFile, localName: string | null): string | undefined {
  if (hit.is_local === true) return undefined;
  if (hit.is_local === false) return hit.server_name || undefined;
  if (!hit.server_name || localName === null || hit.server_name === localName) return undefined;
  return hit.server_name;
}

export interface HitActionSet {
  open: (hit: HitFile) => void;
  reveal: (hit: HitFile) => void;
  download: (hit: HitFile) => void;
  copyPath: (hit: HitFile) => void;
  findSimilar: (hit: HitFile) => void;
  // Enter and Ctrl+Enter.
  activate: (hit: HitFile, reveal: boolean) => void;
  // This server's name (null until known): rows of other servers act through it.
  localName: string | null;
}

// The actions, reporting what happened (or why not) through `notify`.
export function useHitActionSet(notify: Notify): HitActionSet {
  const localName = useLocalServerName();
  const fail = (e: unknown) => notify((e as Error).message);
  const open = (hit: HitFile) => {
    if (peerOf(hit, localName)) return notify(REMOTE_UNAVAILABLE);
    api.openFile(hit.full_path).then(() => notify(`Opened: ${nameOf(hit)}`), fail);
  };
  const reveal = (hit: HitFile) => {
    if (peerOf(hit, localName)) return notify(REMOTE_UNAVAILABLE);
    api.locate(hit.full_path).then(() => notify(`Shown in the file manager: ${nameOf(hit)}`), fail);
  };
  const download = (hit: HitFile) => {
    downloadFile(hit.full_path, nameOf(hit), peerOf(hit, localName)).then(
      (saved) => notify(saved ? `Saved to ${saved}` : `Downloaded: ${nameOf(hit)}`),
      fail,
    );
  };
  const copyPath = (hit: HitFile) => {
    copyText(hit.full_path).then(
      () => notify(`Path copied: ${hit.full_path}`),
      () => notify('The browser did not let this page use the clipboard: select the path and copy it by hand.'),
    );
  };
  const findSimilar = (hit: HitFile) => {
    const peer = peerOf(hit, localName);
    if (!peer) {
      navigate(`/visual-search?path=${encodeURIComponent(hit.full_path)}`);
      return;
    }
    // A picture of another server is not a path here: its bytes go up as the query file.
    fileBlob(hit.full_path, peer).then((blob) => {
      setPendingVisualQuery(new File([blob], nameOf(hit), { type: blob.type }));
      navigate('/visual-search');
    }, fail);
  };
  return {
    localName,
    open,
    reveal,
    download,
    copyPath,
    findSimilar,
    activate: (hit, asReveal) => (asReveal ? reveal(hit) : open(hit)),
  };
}

export interface HitActionsProps {
  hit: HitFile;
  actions: HitActionSet;
  notify: Notify;
  // Icons only (a row of the virtual list, 30 px high); each button keeps its name and hint.
  compact?: boolean;
  // Further buttons of the page (a duplicate's "Keep this copy").
  children?: ComponentChildren;
}

export function HitActions({ hit, actions, notify, compact, children }: HitActionsProps) {
  const name = nameOf(hit);
  const stop = (e: Event) => e.stopPropagation();
  const button = (label: string, text: string, icon: ActionIconName, act: (hit: HitFile) => void, hint?: string) => (
    <button
      type="button"
      class="link hit-action"
      aria-label={label}
      title={hint ?? label}
      onClick={(e) => {
        e.stopPropagation();
        act(hit);
      }}
    >
      <ActionIcon name={icon} />
      {!compact && <span>{text}</span>}
    </button>
  );
  const playable = !hit.folder && (isRecording(name) || isVideo(name));
  // A file of another server opens on that server's screen, not here: only its bytes come over.
  const here = !peerOf(hit, actions.localName);
  return (
    <span class={`hit-actions${compact ? ' compact' : ''}`} role="group" aria-label={`Actions for ${name}`} onDblClick={stop}>
      {here && button(`Open ${name}`, 'Open', 'open', actions.open, OPEN_HINT)}
      {here && button(`Show in folder: ${name}`, 'Show in folder', 'reveal', actions.reveal, REVEAL_HINT)}
      {!hit.folder && button(`Download ${name}`, 'Download', 'download', actions.download)}
      {button(`Copy path: ${name}`, 'Copy path', 'copy', actions.copyPath, 'Copy its full path to the clipboard')}
      {!hit.folder && isPicture(name) && button(`Find similar pictures: ${name}`, 'Find similar pictures', 'similar', actions.findSimilar)}
      {playable && <PlayButton hit={hit} name={name} notify={notify} compact={compact} />}
      {children}
    </span>
  );
}

// The clipboard API where the page may use it; else the older copy command on a selected text,
// which a page served over plain HTTP from another address still has.
export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  const focused = document.activeElement as HTMLElement | null;
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  focused?.focus();
  if (!copied) throw new Error('copy refused');
}

const OPEN_HINT = 'Open with its default application (Enter)';
const REVEAL_HINT = 'Show it selected in the file manager (Ctrl+Enter)';

// One recording plays at a time on a page: starting another stops the one before.
let stopPlaying: (() => void) | null = null;

function PlayButton({ hit, name, notify, compact }: { hit: HitFile; name: string; notify: Notify; compact?: boolean }) {
  const localName = useLocalServerName();
  const [state, setState] = useState<'idle' | 'loading' | 'playing'>('idle');
  const player = useRef<HTMLAudioElement | null>(null);
  const url = useRef<string | null>(null);

  const release = () => {
    player.current?.pause();
    player.current = null;
    if (url.current) URL.revokeObjectURL(url.current);
    url.current = null;
    setState('idle');
  };
  useEffect(() => release, []);

  const play = async (e: Event) => {
    e.stopPropagation();
    if (state !== 'idle') {
      release();
      stopPlaying = null;
      return;
    }
    stopPlaying?.();
    stopPlaying = release;
    setState('loading');
    try {
      // The bytes come with the token in the header; an <audio src> link would need it in the URL.
      const blob = await fileBlob(hit.full_path, peerOf(hit, localName));
      url.current = URL.createObjectURL(blob);
      const audio = new Audio(url.current);
      player.current = audio;
      audio.onended = release;
      if (hit.start_ms) audio.currentTime = hit.start_ms / 1000;
      await audio.play();
      setState('playing');
      notify(`Playing: ${name}${hit.start_ms ? ` from ${(hit.start_ms / 1000).toFixed(1)} s` : ''}`);
    } catch (err) {
      release();
      notify(err instanceof Error && err.name === 'NotSupportedError' ? `This browser cannot play ${name}.` : (err as Error).message);
    }
  };

  return (
    <button
      type="button"
      class="link hit-action"
      aria-label={`${state === 'idle' ? 'Play' : 'Stop'} ${name}`}
      title={`${state === 'idle' ? 'Play' : 'Stop'} ${name}`}
      aria-pressed={state !== 'idle'}
      onClick={play}
    >
      <ActionIcon name={state === 'idle' ? 'play' : 'stop'} />
      {!compact && <span>{state === 'idle' ? 'Play' : state === 'loading' ? 'Loading…' : 'Stop'}</span>}
    </button>
  );
}

// Enter, Ctrl+Enter and the arrows on a focused row of a list of hits (the list pages; the search
// page's virtual list has its own selection).
export function hitRowKeys(hit: HitFile, actions: HitActionSet) {
  return (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    const row = e.currentTarget as HTMLElement;
    if (e.key === 'Enter') {
      e.preventDefault();
      actions.activate(hit, e.ctrlKey);
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      const rows = [...(row.closest('[data-hit-list]')?.querySelectorAll<HTMLElement>('[data-hit-row]') ?? [])];
      const next = rows[rows.indexOf(row) + (e.key === 'ArrowDown' ? 1 : -1)];
      if (next) {
        e.preventDefault();
        next.focus();
      }
    }
  };
}

// The attributes that make an element a row of hits: focusable, labelled, and keyed.
export function hitRowProps(hit: HitFile, actions: HitActionSet) {
  return { tabIndex: 0, 'data-hit-row': '', 'aria-label': nameOf(hit), onKeyDown: hitRowKeys(hit, actions) };
}
