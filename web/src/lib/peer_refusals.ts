// Other servers that refused this server's login while the page asked them for something through
// it (a password changed over there). Such a refusal belongs to that server's row, never to this
// page's session; the remote-servers list shows it until a call to that server works again.
import { useEffect, useState } from 'preact/hooks';

const refusals = new Map<string, string>();
const listeners = new Set<() => void>();
const notify = () => listeners.forEach((l) => l());

export function notePeerRefusal(server: string, text: string): void {
  refusals.set(server, text);
  notify();
}

export function clearPeerRefusal(server: string): void {
  if (refusals.delete(server)) notify();
}

export function peerRefusalText(server: string): string {
  return `${server} refused the login this server holds for it: its password may have changed. Log in to ${server} again under Settings › Remote servers.`;
}

export function usePeerRefusals(): ReadonlyMap<string, string> {
  const [, setVersion] = useState(0);
  useEffect(() => {
    const update = () => setVersion((v) => v + 1);
    listeners.add(update);
    return () => {
      listeners.delete(update);
    };
  }, []);
  return refusals;
}
