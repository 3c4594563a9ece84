// The login page: the program's agreement is shown first (it is public, like the version), and
// the account's user name and password get a login token.
import { useState } from 'preact/hooks';
import { api } from '../lib/api';
import { getUser, setToken, setUser } from '../lib/session';
import { AgreementSection, useAgreement } from '../components/agreement';
import { Notice } from '../components/notice';

export function LoginPage({ version, onLoggedIn }: { version: string; onLoggedIn: () => void }) {
  const [username, setUsername] = useState(getUser());
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const { agreement, accepted, accept } = useAgreement(setError);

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
      {!accepted && <AgreementSection agreement={agreement} onAccept={accept} />}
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
