// The settings page's "Language models" panel: the provider profiles the chat uses, which one is
// the default, and a connection test per profile. The daemon never sends a stored token back, so
// the token field starts empty: left empty, the stored token is kept (as long as the profile keeps
// its provider and address); typed in, it replaces the stored one.
import { useEffect, useState } from 'preact/hooks';
import { llmApi } from '../lib/api';
import type { LlmConfig, LlmProfile } from '../lib/types';
import { Notice } from '../components/notice';

const PROVIDERS: [string, string][] = [
  ['openai', 'OpenAI-style'],
  ['anthropic', 'Anthropic-style'],
  ['ollama', 'Ollama-style'],
];

function newProfile(n: number): LlmProfile {
  return { id: `profile-${n}`, name: `Profile ${n}`, provider: 'openai', base_url: '', model: '', api_token: '', enable_vision: false, stream: true };
}

export function LlmSettingsPanel() {
  const [config, setConfig] = useState<LlmConfig | null>(null);
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  const [testing, setTesting] = useState<number | null>(null);

  useEffect(() => {
    llmApi.getConfig().then(setConfig, (e: Error) => setError(e.message));
  }, []);

  const update = (index: number, change: Partial<LlmProfile>) =>
    setConfig((c) => (c ? { ...c, profiles: c.profiles.map((p, i) => (i === index ? { ...p, ...change } : p)) } : c));

  const save = async (event: Event) => {
    event.preventDefault();
    if (!config) return;
    setError('');
    setMessage('');
    try {
      setConfig(await llmApi.saveConfig(config));
      setMessage('The language-model settings were saved.');
    } catch (e) {
      setError((e as Error).message);
    }
  };

  // A short, whole reply from the profile as it stands in the form (a typed token is used, else
  // the stored one, which the daemon sends only to the profile's own address).
  const test = async (index: number) => {
    if (!config) return;
    const p = config.profiles[index];
    setError('');
    setMessage('');
    setTesting(index);
    try {
      const reply = await llmApi.chat({
        messages: [{ role: 'user', content: 'Reply with OK.' }],
        profile_id: p.id,
        provider: p.provider,
        base_url: p.base_url,
        model: p.model,
        api_token: p.api_token || undefined,
        max_tokens: 16,
      });
      setMessage(`${p.name}: the ${reply.provider} provider answered "${reply.content}".`);
    } catch (e) {
      setError(`${p.name}: ${(e as Error).message}`);
    } finally {
      setTesting(null);
    }
  };

  return (
    <section class="llm-settings" aria-label="Language models">
      <h2>Language models</h2>
      <Notice notice={message} error={error} />
      {config && (
        <form onSubmit={save} aria-label="Language-model profiles">
          {config.profiles.length === 0 && <p class="muted">No profiles yet: add one to chat with a model.</p>}
          {config.profiles.map((p, i) => (
            <fieldset class="settings-form" aria-label={`Profile ${p.name}`}>
              <legend>{p.name || p.id}</legend>
              <label>
                Name
                <input name="name" value={p.name} onInput={(e) => update(i, { name: e.currentTarget.value })} />
              </label>
              <label>
                Id
                <input name="id" value={p.id} onInput={(e) => update(i, { id: e.currentTarget.value })} />
              </label>
              <label>
                Provider
                <select name="provider" value={p.provider} onChange={(e) => update(i, { provider: e.currentTarget.value })}>
                  {PROVIDERS.map(([value, title]) => (
                    <option value={value}>{title}</option>
                  ))}
                  {!PROVIDERS.some(([v]) => v === p.provider) && <option value={p.provider}>{p.provider}</option>}
                </select>
              </label>
              <label>
                Base URL (empty: the provider's default)
                <input name="base_url" value={p.base_url} onInput={(e) => update(i, { base_url: e.currentTarget.value })} />
              </label>
              <label>
                Model
                <input name="model" value={p.model} onInput={(e) => update(i, { model: e.currentTarget.value })} />
              </label>
              <label>
                API token
                <input
                  name="api_token"
                  type="password"
                  autocomplete="off"
                  placeholder="Empty: keep the stored token"
                  value={p.api_token}
                  onInput={(e) => update(i, { api_token: e.currentTarget.value })}
                />
              </label>
              <label class="check">
                <input type="radio" name="active_profile" checked={config.active_profile_id === p.id} onChange={() => setConfig({ ...config, active_profile_id: p.id })} />
                Default profile for the chat
              </label>
              <label class="check">
                <input type="checkbox" name="stream" checked={p.stream} onChange={(e) => update(i, { stream: e.currentTarget.checked })} />
                Stream answers
              </label>
              <label class="check">
                <input type="checkbox" name="enable_vision" checked={p.enable_vision} onChange={(e) => update(i, { enable_vision: e.currentTarget.checked })} />
                Send pictures
              </label>
              <p class="wide">
                <button type="button" onClick={() => test(i)} disabled={testing !== null}>
                  {testing === i ? 'Testing…' : 'Test connection'}
                </button>{' '}
                <button type="button" class="link" onClick={() => setConfig({ ...config, profiles: config.profiles.filter((_, j) => j !== i) })}>
                  Remove profile
                </button>
              </p>
            </fieldset>
          ))}
          <p>
            <button type="button" onClick={() => setConfig({ ...config, profiles: [...config.profiles, newProfile(config.profiles.length + 1)] })}>
              Add profile
            </button>{' '}
            <button type="submit">Save language models</button>
          </p>
        </form>
      )}
    </section>
  );
}
