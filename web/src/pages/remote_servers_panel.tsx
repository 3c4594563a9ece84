// The settings page's "Remote servers" panel: other instances this server logs in to, so that
// searches and file actions can reach their files. Registering one logs in at once (the server is
// kept only when the login works); the list shows which are connected now, refreshed every few
// seconds, since the server keeps logging in to each one in the background.
import { useEffect, useState } from 'preact/hooks';
import { remoteApi } from '../lib/api';
import { usePeerRefusals } from '../lib/peer_refusals';
import { noteDetails, plainServerText } from '../lib/plain_errors';
import { navigate } from '../lib/router';
import type { LoginRemoteReply } from '../lib/types';
import { RemoteMountsPanel } from './remote_mounts_panel';
import { Notice } from '../components/notice';

const PROTOCOLS: [number, string][] = [
  [3, 'HTTP/3 first, else HTTP/2'],
  [2, 'HTTP/2 or HTTP/1.1 over TLS'],
  [1, 'Plain HTTP (this computer only)'],
];

export function RemoteServersPanel() {
  const [reply, setReply] = useState<LoginRemoteReply | null>(null);
  const [name, setName] = useState('');
  const [address, setAddress] = useState('https://');
  const [protocol, setProtocol] = useState(3);
  const [username, setUsername] = useState('root');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  const refusals = usePeerRefusals();

  useEffect(() => {
    let stopped = false;
    remoteApi
      .list()
      .then((r) => !stopped && setReply(r))
      .catch((e: Error) => !stopped && setError(e.message));
    // The refreshes keep the connected states current; a failed one keeps the last list shown.
    const timer = window.setInterval(() => {
      remoteApi
        .list(true)
        .then((r) => !stopped && setReply(r))
        .catch(() => undefined);
    }, 2000);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, []);

  const register = async (event: Event) => {
    event.preventDefault();
    setError('');
    setMessage('');
    setBusy(true);
    try {
      const next = await remoteApi.register({ name: name.trim(), base_url: address.trim(), protocol, username, password });
      setReply(next);
      if (next.remote_server_tokens?.[name.trim()]) {
        setMessage(`Connected to ${name.trim()}.`);
        setName('');
        setAddress('https://');
        setPassword('');
      } else {
        const why = next.login_errors?.[name.trim()];
        const text = why
          ? `Could not log in to ${name.trim()}: ${plainServerText(why, { peer: name.trim() })} The server was not added.`
          : `Could not log in to ${name.trim()}: check the address, the user name and the password. The server was not added.`;
        if (why) noteDetails(text, why);
        setError(text);
      }
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const remove = async (server: string) => {
    setError('');
    setMessage('');
    try {
      setReply(await remoteApi.remove(server));
      setMessage(`${server} was removed.`);
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const tokens = reply?.remote_server_tokens ?? {};
  return (
    <section class="remote-servers-panel" aria-label="Remote servers">
      <h2>Remote servers</h2>
      <p class="muted">Other computers running this program. This server logs in to each one and keeps it connected.</p>
      {reply && reply.remote_servers.length === 0 && <p class="muted">No remote server is registered.</p>}
      {reply && reply.remote_servers.length > 0 && (
        <table class="remote-servers" aria-label="Registered remote servers">
          <thead>
            <tr>
              <th>Name</th>
              <th>Address</th>
              <th>State</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {reply.remote_servers.map((s) => {
              const state = tokens[s.name];
              const refused = refusals.get(s.name);
              return (
                <tr key={s.name} aria-label={`Remote server ${s.name}`}>
                  <td>{s.name}</td>
                  <td>
                    <code>{s.base_url}</code>
                  </td>
                  <td class={state && !refused ? 'connected' : 'disconnected'}>
                    {state
                      ? `Connected (${state.platform}, HTTP/${state.protocol === 3 ? '3' : '2 or 1.1'})`
                      : s.last_error
                        ? `Not connected: ${plainServerText(s.last_error, { peer: s.name })}`
                        : 'Not connected'}
                    {refused && (
                      <span class="peer-refusal" role="alert">
                        {' '}
                        {refused}
                      </span>
                    )}
                  </td>
                  <td>
                    <button type="button" disabled={!state} onClick={() => navigate(`/remote?server=${encodeURIComponent(s.name)}`)}>
                      Browse
                    </button>
                    <button type="button" onClick={() => remove(s.name)}>
                      Remove
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <form class="remote-form" onSubmit={register} aria-label="Register a remote server">
        <label>
          Name of the remote server
          <input name="remote_name" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label>
          Address
          <input name="remote_address" required value={address} onInput={(e) => setAddress(e.currentTarget.value)} />
        </label>
        <label>
          Protocol
          <select name="remote_protocol" value={String(protocol)} onChange={(e) => setProtocol(Number(e.currentTarget.value))}>
            {PROTOCOLS.map(([value, title]) => (
              <option value={String(value)}>{title}</option>
            ))}
          </select>
        </label>
        <label>
          Remote user name
          <input name="remote_username" required value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
        </label>
        <label>
          Remote password
          <input name="remote_password" type="password" autocomplete="off" required value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
        <button type="submit" disabled={busy}>
          {busy ? 'Logging in…' : 'Add remote server'}
        </button>
      </form>
      <Notice notice={message} error={error} />
      <RemoteMountsPanel servers={reply?.remote_servers.map((s) => s.name) ?? []} />
    </section>
  );
}
