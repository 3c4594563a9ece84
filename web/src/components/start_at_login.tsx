// Start at login: whether the program starts with administrator rights when the user logs in to
// the desktop. Switching it takes the account password of the settings page's box; the server installs (or removes) a
// launcher, a sudo rule for exactly that launcher and the desktop's autostart entry. No system
// password is asked for or kept.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api';
import type { BootAutostartStatus } from '../lib/types';
import { useAccountPassword } from './account_password';
import { Notice } from './notice';

export function StartAtLoginPanel() {
  const [status, setStatus] = useState<BootAutostartStatus | null>(null);
  const [wanted, setWanted] = useState<boolean | null>(null);
  const password = useAccountPassword();
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    api.bootAutostartStatus().then(setStatus, (e: Error) => setError(e.message));
  }, []);

  const apply = async (event: Event) => {
    event.preventDefault();
    if (wanted === null) return;
    setError('');
    const current = password.take(setError);
    if (current === null) return;
    setBusy(true);
    try {
      setStatus(await api.applyBootAutostart(current, wanted));
      setWanted(null);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const on = wanted ?? status?.installed ?? false;
  return (
    <form class="start-at-login" aria-label="Start at login" onSubmit={apply}>
      <h2>Start at login</h2>
      {status && (
        <dl class="boot-status">
          <dt>State</dt>
          <dd data-testid="boot-state">{status.installed ? 'Installed' : 'Not installed'}</dd>
          <dt>Wanted in the settings</dt>
          <dd>{status.enabled_in_config ? 'Yes' : 'No'}</dd>
          <dt>Server runs as root</dt>
          <dd>{status.run_as_root_now ? 'Yes' : 'No'}</dd>
          {!status.supported && (
            <>
              <dt>Available</dt>
              <dd>No: the desktop user cannot be determined</dd>
            </>
          )}
          {status.last_error && (
            <>
              <dt>Problem</dt>
              <dd class="error">{status.last_error}</dd>
            </>
          )}
        </dl>
      )}
      <label class="check">
        <input
          type="checkbox"
          name="start_at_login"
          checked={on}
          disabled={!status || busy}
          onChange={(e) => setWanted(e.currentTarget.checked === status?.installed ? null : e.currentTarget.checked)}
        />
        Start the program with administrator rights when I log in
      </label>
      {wanted !== null && (
        <button type="submit" disabled={busy}>
          {wanted ? 'Switch on' : 'Switch off'}
        </button>
      )}
      <Notice error={error} />
    </form>
  );
}
