// Escape closes the desktop program's window the page runs in, as it closes a dialog: unless the
// page itself used the key (a handler called preventDefault), one of its own dialogs or menus is
// open, or the focus is in a text field that still holds text (the user is editing there).
import type { DesktopBridge } from './desktop';

export function escapeClosesWindow(e: KeyboardEvent, doc: Document = document): boolean {
  if (e.key !== 'Escape' || e.defaultPrevented || e.repeat || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return false;
  if (doc.querySelector('dialog[open], [role="dialog"], [role="alertdialog"], [aria-expanded="true"]')) return false;
  const target = e.target as HTMLElement | null;
  if (target && (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement) && target.value !== '') return false;
  if (target?.isContentEditable) return false;
  return true;
}

// Installs the rule for the window labelled `label` ("main" or "contextsearch"); the listener
// runs after the page's own handlers, so that a page that uses Escape keeps it.
export function installEscapeToClose(bridge: DesktopBridge, label: string): void {
  window.addEventListener('keydown', (e) => {
    if (!escapeClosesWindow(e)) return;
    e.preventDefault();
    void bridge.invoke('hide_context_window', { window_label: label }).catch(() => undefined);
  });
}
