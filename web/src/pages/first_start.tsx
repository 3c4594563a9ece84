// The way in before any login: while the account has no password (the desktop program's first
// start never makes one up that nobody is told), the person at this computer chooses it here and
// is logged in with it. The desktop program vouches for its own window with a token of its own
// daemon; a browser is told to open the desktop program. Once a password is set, the login page.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api } from '../lib/api';
import { desktopBridge } from '../lib/desktop';
import { setToken, setUser } from '../lib/session';
import { AgreementSection, useAgreement } from '../components/agreement';
import { LoginPage } from './login';
import { Notice } from '../components/notice';

const MIN_CHARACTERS = 8;

// The user name a login token was issued for (its claims are readable; only the server checks them).
function tokenUser(token: string): string {
  try {
    const claims = JSON.parse(atob(token.split('.')[1].replace(/-/g, '+').replace(/_/g, '/'))) as { username?: unknown };
    return typeof claims.username === 'string' ? claims.username : '';
  } catch {
    return '';
  }
}

async function desktopToken(): Promise<string | null> {
  const bridge = desktopBridge();
  return bridge ? bridge.invoke<string | null>('first_start_token') : null;
}

export function FirstStartGate({ version, onLoggedIn }: { version: string; onLoggedIn: () => void }) {
  const [passwordSet, setPasswordSet] = useState<boolean | null>(null);
  useEffect(() => {
    // An older daemon without the route, or one that cannot be reached: the login page says more.
    api.firstStartStatus().then(
      (s) => setPasswordSet(s.password_set),
      () => setPasswordSet(true),
    );
  }, []);
  // The login page while the answer is out: where a password is set (nearly always) nothing moves.
  if (passwordSet !== false) return <LoginPage version={version} onLoggedIn={onLoggedIn} />;
  return <FirstStartPage version={version} onLoggedIn={onLoggedIn} onAlreadySet={() => setPasswordSet(true)} />;
}

function FirstStartPage({ version, onLoggedIn, onAlreadySet }: { version: string; onLoggedIn: () => void; onAlreadySet: () => void }) {
  const inDesktop = desktopBridge() !== null;
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [again, setAgain] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const { agreement, accepted, accept } = useAgreement(setError);
  // The form appears after the page has loaded (once the agreement is accepted), when an autofocus
  // attribute no longer does anything: the password field takes the keyboard then.
  const passwordField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (accepted) passwordField.current?.focus();
  }, [accepted]);

  useEffect(() => {
    desktopToken().then(
      (token) => {
        if (token) setUsername(tokenUser(token));
        else if (inDesktop) void noToken();
      },
      (e: unknown) => setError(String(e)),
    );
  }, []);

  // The program hands out no token once a password is set; otherwise it could not sign one.
  const noToken = async () => {
    const status = await api.firstStartStatus().catch(() => ({ password_set: false }));
    if (status.password_set) onAlreadySet();
    else setError('The desktop program cannot vouch for this window (its log says why); restart it and try again.');
  };

  const submit = async (event: Event) => {
    event.preventDefault();
    setError('');
    if ([...password].length < MIN_CHARACTERS) {
      setError(`The password must have at least ${MIN_CHARACTERS} characters.`);
      return;
    }
    if (password !== again) {
      setError('The two passwords differ.');
      return;
    }
    setBusy(true);
    try {
      const token = await desktopToken();
      if (!token) {
        await noToken();
        return;
      }
      const { username: user } = await api.setFirstPassword(token, password);
      const reply = await api.login(user, password);
      setToken(reply.access_token);
      setUser(user);
      onLoggedIn();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="login first-start">
      <h1>Welcome to Vandrelle</h1>
      {version && <p class="muted">Version {version}</p>}
      {!inDesktop && (
        <p role="status">
          No password has been set for this server yet. Start the Vandrelle desktop program on this computer: its window asks
          you to choose one.
        </p>
      )}
      {inDesktop && !accepted && <AgreementSection agreement={agreement} onAccept={accept} />}
      {inDesktop && accepted && (
        <form class="login-form" onSubmit={submit} aria-label="Choose a password">
          <p>
            Choose the password of the account{username ? ` "${username}"` : ''}. You log in with it here and from other
            computers; it is stored only as a hash, and you can change it on the settings page.
          </p>
          <label>
            New password
            <input
              name="new_password"
              type="password"
              autocomplete="new-password"
              ref={passwordField}
              value={password}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
          </label>
          <label>
            New password again
            <input name="new_password_again" type="password" autocomplete="new-password" value={again} onInput={(e) => setAgain(e.currentTarget.value)} />
          </label>
          <button type="submit" disabled={busy}>
            Set the password and log in
          </button>
          <Notice error={error} />
        </form>
      )}
    </div>
  );
}
