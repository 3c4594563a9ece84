// What a result row is, for the actions it offers: a picture can be searched for similar ones, a
// recording played; and whether it lives on this server or on another one (which this server
// reaches for it through "x-proxy").
import { useEffect, useState } from 'preact/hooks';
import { api } from './api';

// The file kinds the visual search takes as a query, and those a browser plays.
const PICTURES = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp']);
const RECORDINGS = new Set(['mp3', 'wav', 'flac', 'ogg', 'oga', 'opus', 'm4a', 'aac', 'weba']);
const VIDEOS = new Set(['mp4', 'm4v', 'webm', 'mkv', 'mov', 'ogv']);

export function extensionOf(name: string): string {
  const base = name.slice(name.lastIndexOf('/') + 1);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(dot + 1).toLowerCase() : '';
}

export const isPicture = (name: string) => PICTURES.has(extensionOf(name));
export const isRecording = (name: string) => RECORDINGS.has(extensionOf(name));
export const isVideo = (name: string) => VIDEOS.has(extensionOf(name));

// The last part of a path: rows of some routes carry only the path.
export function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || trimmed;
}

// This server's own name, asked once per page load: rows name the server that holds them.
let localName: Promise<string> | null = null;
export function localServerName(): Promise<string> {
  localName ??= api.annotationState().then(
    (s) => s.local_server_name,
    () => {
      localName = null;
      return '';
    },
  );
  return localName;
}

export function useLocalServerName(): string | null {
  const [name, setName] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    localServerName().then((n) => live && setName(n));
    return () => {
      live = false;
    };
  }, []);
  return name;
}
