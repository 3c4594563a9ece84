// The main page's state across an idle release of the desktop program. When the hidden main window
// is told its hidden epoch ("idle_epoch", an odd number), the page hands in a checkpoint: its route
// and each registered view's saved state. After the program restarted without windows, the new
// main page takes the checkpoint back once and the views restore themselves from it, whichever page
// the window starts at. Within one page, a view that the page leaves keeps its state for its return.
//
// The page hands in nothing when it cannot capture its state faithfully: a dialog is open, the
// route carries a query or a fragment, or it is not one of the pages that can restore themselves.
import { useEffect } from 'preact/hooks';
import type { DesktopBridge } from './desktop';

export const CHECKPOINT_ROUTES = ['/search', '/quick-launcher', '/launcher-panel'];
// The program refuses more than this (the views in compact JSON).
export const MAX_VIEWS_BYTES = 65_536;

export interface Checkpoint {
  route: string;
  views: Record<string, unknown>;
}

type Capture = () => unknown;
const captures = new Map<string, Capture>();
let restored: Checkpoint | null = null;
const restoreListeners = new Set<() => void>();
// The state of views the page left for another one (a hot key, a link): taken back when the view
// shows again, so a typed query is still there.
const left = new Map<string, unknown>();

// A view's saved state: `capture` answers it (JSON-serialisable), `restore` takes it back once:
// after an idle release of the desktop program, and when the page comes back to the view.
export function useCheckpointView(route: string, capture: Capture, restore: (state: unknown) => void): void {
  captures.set(route, capture);
  useEffect(() => {
    const apply = () => {
      if (restored && route in restored.views) {
        const state = restored.views[route];
        delete restored.views[route];
        left.delete(route);
        restore(state);
      } else if (left.has(route)) {
        const state = left.get(route);
        left.delete(route);
        restore(state);
      }
    };
    apply();
    restoreListeners.add(apply);
    return () => {
      restoreListeners.delete(apply);
      const state = capture();
      if (state !== undefined) left.set(route, state);
      if (captures.get(route) === capture) captures.delete(route);
    };
  }, []);
}

// The checkpoint of the page as it is now, or null when it cannot be captured.
export function captureCheckpoint(): Checkpoint | null {
  const route = location.pathname;
  if (location.search || location.hash || !CHECKPOINT_ROUTES.includes(route)) return null;
  if (document.querySelector('dialog[open], [role="dialog"]')) return null;
  const views: Record<string, unknown> = {};
  for (const [viewRoute, capture] of captures) {
    const state = capture();
    if (state !== undefined) views[viewRoute] = state;
  }
  if (JSON.stringify(views).length > MAX_VIEWS_BYTES) return null;
  return { route, views };
}

// At start in the main window: the checkpoint of an idle release, taken back once.
export async function restoreIdleCheckpoint(bridge: DesktopBridge): Promise<void> {
  const back = await bridge.invoke<Checkpoint | null>('take_main_window_checkpoint', {});
  // The window may start at another page (a hot key's): each view takes its own state back when it
  // shows, whichever page comes first.
  if (!back || typeof back.views !== 'object' || back.views === null) return;
  restored = back;
  restoreListeners.forEach((l) => l());
}

// The main window was hidden: offer the checkpoint for this hidden epoch.
export async function offerIdleCheckpoint(bridge: DesktopBridge, epoch: number): Promise<boolean> {
  if (!Number.isInteger(epoch) || epoch % 2 !== 1) return false;
  const checkpoint = captureCheckpoint();
  if (!checkpoint) return false;
  await bridge.invoke('checkpoint_hidden_main_window', { epoch, checkpoint });
  return true;
}
