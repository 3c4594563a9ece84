// The settings page's hot-key panel: each configured row with the state of its registration
// (registered, failed, unsupported, pending, disabled) and why. Inside the desktop program the
// program answers for its own registrations; in a browser the daemon answers for its built-in ones.
import { useEffect, useState } from 'preact/hooks';
import { desktopApi } from '../lib/api';
import { desktopBridge } from '../lib/desktop';
import { hotkeyPurpose } from '../lib/hotkeys';
import type { HotKeyItem, HotkeyStatus, HotkeyStatusItem } from '../lib/types';
import { Notice } from './notice';

// Rows are matched to status items by name, the trimmed lower-cased hot key and the parameter.
export function matchStatus(row: HotKeyItem, items: HotkeyStatusItem[]): HotkeyStatusItem | undefined {
  const key = (s: string) => s.trim().toLowerCase();
  return items.find((i) => i.name === row.name && key(i.hot_key) === key(row.hot_key) && i.param === row.param);
}

async function loadStatus(): Promise<HotkeyStatus> {
  const bridge = desktopBridge();
  if (bridge) return bridge.invoke<HotkeyStatus>('get_hotkey_status');
  return desktopApi.hotkeyStatus();
}

export function HotkeysPanel({ rows }: { rows: HotKeyItem[] | null }) {
  const [status, setStatus] = useState<HotkeyStatus | null>(null);
  const [error, setError] = useState('');

  const refresh = () => {
    setError('');
    loadStatus().then(setStatus, (e: Error) => setError(e.message));
  };
  useEffect(refresh, []);

  const list = rows ?? [];
  return (
    <section class="hotkeys-panel" aria-label="Hot keys">
      <h2>Hot keys</h2>
      <Notice error={error} />
      {status && (
        <p class="muted" data-testid="hotkeys-summary">
          {`${status.registered_count} registered, ${status.failed_count} failed (${status.provider})`}
        </p>
      )}
      {list.length === 0 ? (
        <p class="muted">No hot keys are configured.</p>
      ) : (
        <table>
          <thead>
            <tr>
              <th>Action</th>
              <th>Keys</th>
              <th>State</th>
              <th>Details</th>
            </tr>
          </thead>
          <tbody>
            {list.map((row) => {
              const item = status ? matchStatus(row, status.items) : undefined;
              return (
                <tr data-hotkey={row.hot_key}>
                  <td>{hotkeyPurpose(row)}</td>
                  <td>
                    <kbd>{row.hot_key}</kbd>
                  </td>
                  <td class={`hotkey-state ${item?.status ?? 'unknown'}`}>{item?.status ?? (status ? 'unknown' : '…')}</td>
                  <td>{item?.message ?? ''}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <button type="button" onClick={refresh}>
        Check again
      </button>
    </section>
  );
}
