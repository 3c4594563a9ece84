// The login page: the program's agreement is shown first (it is public, like the version), and
// the account's user name and password get a login token.
import { useEffect, useRef, useState } from 'preact/hooks';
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
  // The first empty field takes the keyboard once the form is there (also after the agreement,
  // when the page's autofocus has long been spent).
  const userField = useRef<HTMLInputElement>(null);
  const passwordField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (accepted) (username === '' ? userField : passwordField).current?.focus();
  }, [accepted]);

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
            <input
              ref={userField}
              name="username"
              autocomplete="username"
              value={username}
              onInput={(e) => setUsername(e.currentTarget.value)}
            />
          </label>
          <label>
            Password
            <input
              name="password"
              type="password"
              autocomplete="current-password"
              ref={passwordField}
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
