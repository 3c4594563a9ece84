// What the status panels of the three indexes (content, visual, audio) share: the progress bar of
// a run, and the stop request whose failure the panel shows.
import { useState } from 'preact/hooks';

type RunStatus = { indexing: boolean; current_file_count: number; total_file_count: number };

// The failure of the last stop request ('' when none) and the function that sends one, which
// refreshes the panel (`onChanged`) once the server took it.
export function useStopRun(stop: () => Promise<unknown>, onChanged: () => void): [string, () => void] {
  const [stopError, setStopError] = useState('');
  const request = () => {
    setStopError('');
    stop().then(onChanged, (e: Error) => setStopError(e.message));
  };
  return [stopError, request];
}

// The run's progress while it indexes a known number of files.
export function RunProgress({ status, label }: { status: RunStatus; label: string }) {
  const total = status.total_file_count;
  return status.indexing && total > 0 ? <progress aria-label={label} max={total} value={Math.min(status.current_file_count, total)} /> : null;
}
