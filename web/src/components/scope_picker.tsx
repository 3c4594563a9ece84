// The drive-scope picker: the drives from the scope-target route, grouped by the server that
// owns them (local drives first, under this machine's heading). No drive ticked means all drives.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api';
import type { ScopeTarget } from '../lib/types';

export function ScopePicker({ chosen, onChange }: { chosen: number[]; onChange: (drives: number[]) => void }) {
  const [targets, setTargets] = useState<ScopeTarget[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    api.scopeTargets().then(setTargets, (e: Error) => setError(e.message));
  }, []);
  if (error) return <p class="error">{error}</p>;
  if (!targets) return <p class="muted">Loading drives…</p>;
  if (targets.length === 0) return <p class="muted">No drives are indexed.</p>;

  const groups = new Map<string, ScopeTarget[]>();
  for (const t of [...targets].sort((a, b) => Number(b.is_local) - Number(a.is_local))) {
    const heading = t.server_name || 'This computer';
    groups.set(heading, [...(groups.get(heading) ?? []), t]);
  }
  const toggle = (drive: number, on: boolean) =>
    onChange(on ? [...chosen, drive].sort((a, b) => a - b) : chosen.filter((d) => d !== drive));

  return (
    <div class="scope-picker">
      {[...groups].map(([heading, drives]) => (
        <fieldset>
          <legend>
            {heading}
            {drives[0].is_local ? '' : ' (remote)'}
          </legend>
          {drives.map((t) => (
            <label>
              <input
                type="checkbox"
                checked={chosen.includes(t.drive_index)}
                onChange={(e) => toggle(t.drive_index, e.currentTarget.checked)}
              />
              {t.drive_label || `#${t.drive_index}`}
            </label>
          ))}
        </fieldset>
      ))}
      {chosen.length > 0 && (
        <button class="link" onClick={() => onChange([])}>
          All drives
        </button>
      )}
    </div>
  );
}
