// The status of a background job (an index run), polled often while it works and seldom while it
// is idle or cannot be reached. The returned refresh polls at once; nothing is polled after the
// component that asked is gone, even when an answer arrives later.
import { useEffect, useRef, useState } from 'preact/hooks';

export function usePolledStatus<T extends { indexing: boolean }>(
  fetchStatus: () => Promise<T>,
  busyMs: number,
  idleMs: number,
): [T | null, string, () => void] {
  const [status, setStatus] = useState<T | null>(null);
  const [error, setError] = useState('');
  const timer = useRef<number | undefined>(undefined);
  const alive = useRef(true);
  const poll = useRef<() => void>(() => {});
  poll.current = () => {
    window.clearTimeout(timer.current);
    fetchStatus().then(
      (s) => {
        if (!alive.current) return;
        setStatus(s);
        setError('');
        timer.current = window.setTimeout(() => poll.current(), s.indexing ? busyMs : idleMs);
      },
      (e: Error) => {
        if (!alive.current) return;
        setError(e.message);
        timer.current = window.setTimeout(() => poll.current(), idleMs);
      },
    );
  };
  useEffect(() => {
    alive.current = true;
    poll.current();
    return () => {
      alive.current = false;
      window.clearTimeout(timer.current);
    };
  }, []);
  return [status, error, () => poll.current()];
}
