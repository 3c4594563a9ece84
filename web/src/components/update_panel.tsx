// Self-update: whether the maker has published a newer version, its download (the server checks
// the signed digest and unpacks it beside the program), the package as a file for the browser, and
// the apply, after which the server restarts and the page waits until it answers again.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api';
import type { UpdateStatus } from '../lib/types';
import { Notice } from './notice';

type Phase = 'idle' | 'checking' | 'downloading' | 'downloaded' | 'applying' | 'restarted';

// The server answers the apply and exits a moment later; the installed program starts a new one.
async function waitForRestart(limitMs: number): Promise<string | null> {
  const deadline = Date.now() + limitMs;
  let sawDown = false;
  while (Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 500));
    try {
      const { ver } = await api.version();
      if (sawDown) return ver;
    } catch {
      sawDown = true;
    }
  }
  return null;
}

export function UpdatePanel() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [phase, setPhase] = useState<Phase>('idle');
  const [staged, setStaged] = useState<string | null>(null);
  const [message, setMessage] = useState('');
  const [error, setError] = useState('');

  const check = async () => {
    setError('');
    setPhase('checking');
    try {
      setStatus(await api.updateStatus());
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setPhase((p) => (p === 'checking' ? 'idle' : p));
    }
  };

  useEffect(() => {
    void check();
  }, []);

  const download = async () => {
    setError('');
    setMessage('');
    setPhase('downloading');
    try {
      const done = await api.downloadUpdate();
      setStaged(done.version);
      setMessage(`Version ${done.version} is downloaded and its signature checked.`);
      setPhase('downloaded');
    } catch (e) {
      setError((e as Error).message);
      setPhase('idle');
    }
  };

  const apply = async () => {
    if (!staged) return;
    setError('');
    setMessage('');
    setPhase('applying');
    try {
      await api.applyUpdate(staged);
    } catch (e) {
      setError((e as Error).message);
      setPhase('downloaded');
      return;
    }
    setMessage(`Installing version ${staged}. The program restarts; this page waits for it.`);
    const ver = await waitForRestart(120_000);
    if (ver === null) {
      setError('The server has not come back within two minutes. Start the program again by hand.');
      setPhase('idle');
      return;
    }
    setMessage(`The server is back (version ${ver}).`);
    setPhase('restarted');
    setStaged(null);
    void check();
  };

  const busy = phase === 'checking' || phase === 'downloading' || phase === 'applying';
  return (
    <section class="update-panel" aria-label="Update">
      <h2>Update</h2>
      {status && (
        <dl class="update-status">
          <dt>Installed version</dt>
          <dd data-testid="update-local">{status.local_version}</dd>
          <dt>Published version</dt>
          <dd data-testid="update-remote">{status.remote_version ?? 'unknown'}</dd>
          <dt>Update available</dt>
          <dd data-testid="update-available">{status.update_available ? 'Yes' : 'No'}</dd>
          <dt>Package</dt>
          <dd data-testid="update-package">{status.package_name}</dd>
          <dt>Flavour and kind</dt>
          <dd>
            {status.package_flavor}, {status.package_kind}
          </dd>
          {status.error && (
            <>
              <dt>Problem</dt>
              <dd class="error" data-testid="update-error">
                {status.error}
              </dd>
            </>
          )}
        </dl>
      )}
      <p class="update-actions">
        <button type="button" onClick={check} disabled={busy}>
          Check for updates
        </button>
        <button type="button" onClick={download} disabled={busy || !status?.update_available}>
          Download update
        </button>
        {status?.update_available && (
          <button type="button" class="link" onClick={() => api.savePackage(status.package_name).catch((e: Error) => setError(e.message))}>
            Download package to browser
          </button>
        )}
        {staged && (phase === 'downloaded' || phase === 'applying') && (
          <button type="button" onClick={apply} disabled={busy}>
            Apply version {staged} and restart
          </button>
        )}
      </p>
      {busy && phase !== 'checking' && (
        <span class="progress" role="progressbar" aria-label={phase === 'downloading' ? 'Downloading' : 'Applying'} />
      )}
      <Notice notice={message} error={error} errorLast />
    </section>
  );
}
