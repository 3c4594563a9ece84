// The desktop program's layer: inside its windows the page reaches the program through the bridge
// that the program injects (`window.__VANDRELLE_DESKTOP__`); in a browser there is no bridge and
// every helper here falls back to what a browser does (a download link, window.open).
import { bytesToBase64, routeWithParams } from './desktop_codec';
import { installEscapeToClose } from './escape_close';
import { offerIdleCheckpoint, restoreIdleCheckpoint } from './idle_checkpoint';
import { navigate } from './router';

interface DesktopEvent<T> {
  event: string;
  payload: T;
}

export interface DesktopBridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, callback: (e: DesktopEvent<T>) => void): Promise<() => void>;
}

export function desktopBridge(): DesktopBridge | null {
  return (window as unknown as { __VANDRELLE_DESKTOP__?: DesktopBridge }).__VANDRELLE_DESKTOP__ ?? null;
}

// The window this page runs in: the context-search page has its own window.
function windowLabel(): string {
  return location.pathname.startsWith('/context-search') ? 'contextsearch' : 'main';
}

function selectSearchInput(): void {
  const input = document.querySelector<HTMLInputElement>('input[type="search"], input[data-search-input], input');
  input?.focus();
  input?.select();
}

// Listens for the program's page events and then tells it that the page is ready (a queued
// navigation or text selection is delivered only after that).
export async function startDesktopLayer(): Promise<void> {
  const bridge = desktopBridge();
  if (!bridge) return;
  const label = windowLabel();
  installEscapeToClose(bridge, label);
  // A main page started after an idle release takes its state back before it reports ready.
  const idleMain = label === 'main' && (window as unknown as { __VANDRELLE_IDLE_MAIN__?: boolean }).__VANDRELLE_IDLE_MAIN__;
  if (idleMain) await restoreIdleCheckpoint(bridge).catch((e) => console.error('idle checkpoint:', e));
  const mine = (p: { window_label?: string } | null) => !p?.window_label || p.window_label === label;
  await bridge.listen<{ route: string; window_label?: string }>('navigate', (e) => {
    if (mine(e.payload)) navigate(e.payload.route);
  });
  await bridge.listen<{ route: string; params: string; window_label?: string }>('navigate-with-params', (e) => {
    if (mine(e.payload)) navigate(routeWithParams(e.payload.route, e.payload.params));
  });
  await bridge.listen<{ window_label?: string }>('trigger-text-select', (e) => {
    if (mine(e.payload)) selectSearchInput();
  });
  await bridge.listen<{ label: string; visible: boolean; reason: string; idle_epoch?: number | null }>('desktop-window-visibility', (e) => {
    if (e.payload.label !== label) return;
    if (label === 'main' && !e.payload.visible && typeof e.payload.idle_epoch === 'number')
      void offerIdleCheckpoint(bridge, e.payload.idle_epoch).catch(() => undefined);
    window.dispatchEvent(new CustomEvent('vandrelle-window-visibility', { detail: e.payload }));
    void bridge
      .invoke('set_desktop_window_memory_usage_target', { low: !e.payload.visible, reason: e.payload.reason })
      .catch(() => undefined);
  });
  await bridge.invoke('desktop_window_ready');
}

// Saves a file the user exported: through the program (into Downloads, never over an existing
// file) in its windows, as a browser download elsewhere. Answers the saved path, or null for a
// browser download.
export async function saveExportFile(fileName: string, blob: Blob): Promise<string | null> {
  const bridge = desktopBridge();
  if (bridge) {
    const bytes = new Uint8Array(await blob.arrayBuffer());
    return bridge.invoke<string>('save_export_file', { file_name: fileName, content_base64: bytesToBase64(bytes) });
  }
  saveBlob(blob, fileName);
  return null;
}

// A browser download of bytes the page holds.
export function saveBlob(blob: Blob, name: string): void {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has taken the bytes by the time the click returns in Chromium; the URL is let go
  // a little later all the same, so a slow start does not find it gone.
  setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
}

// After GET /api/relaunch: the desktop program restarts itself too (it is back about 2 s later).
export async function relaunchDesktopProgram(): Promise<void> {
  const bridge = desktopBridge();
  if (bridge) await bridge.invoke('exit_for_relaunch');
}

// Opens one of the product's links in the user's browser.
export function openExternalUrl(url: string): void {
  const bridge = desktopBridge();
  if (bridge) void bridge.invoke('open_external_url', { url }).catch(() => window.open(url, '_blank'));
  else window.open(url, '_blank', 'noopener');
}
