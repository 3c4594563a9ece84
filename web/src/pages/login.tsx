// The login page: the program's agreement is shown first (it is public, like the version), and
// the account's user name and password get a login token.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { acceptAgreement, agreementAccepted, getUser, setToken, setUser } from '../lib/session';
import { Notice } from '../components/notice';

export function LoginPage({ version, onLoggedIn }: { version: string; onLoggedIn: () => void }) {
  const [agreement, setAgreement] = useState<string | null>(null);
  const [accepted, setAccepted] = useState(agreementAccepted());
  const [username, setUsername] = useState(getUser());
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    api.agreement().then(
      (a) => setAgreement(a.agreement),
      (e: Error) => setError(e.message),
    );
  }, []);

  const submit = async (event: Event) => {
    event.preventDefault();
    setBusy(true);
    setError('');
    try {
      const reply = await api.login(username, password);
      setToken(reply.access_token);
      setUser(username);
      onLoggedIn();
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="login">
      <h1>Vandrelle</h1>
      {version && <p class="muted">Version {version}</p>}
      {!accepted && (
        <section class="agreement" aria-label="Agreement">
          <h2>Agreement</h2>
          <pre class="agreement-text">{agreement ?? 'Loading…'}</pre>
          <button
            disabled={agreement === null}
            onClick={() => {
              acceptAgreement();
              setAccepted(true);
            }}
          >
            I accept the agreement
          </button>
        </section>
      )}
      {accepted && (
        <form class="login-form" onSubmit={submit}>
          <label>
            User name
            <input name="username" autocomplete="username" value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
          </label>
          <label>
            Password
            <input
              name="password"
              type="password"
              autocomplete="current-password"
              autofocus
              value={password}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
          </label>
          <button type="submit" disabled={busy}>
            Log in
          </button>
          <Notice error={error} />
        </form>
      )}
    </div>
  );
}
