// The settings page's "Backup and restore" panel: export every backend setting into one file, and
// import such a file over the current settings (after saving the current ones the same way).
import { useState } from 'preact/hooks';
import { api, toJson } from '../lib/api';
import { saveExportFile } from '../lib/desktop';
import type { BundleFileParts, BundleImportReply } from '../lib/types';
import { useAccountPassword } from '../components/account_password';
import { Notice } from '../components/notice';

const SCHEMA = 'vandrelle.settings.bundle';
// Browser storage that never goes into a file: the login token is a credential of this browser.
const PRIVATE_KEYS = new Set(['vandrelle.token']);

function storageEntries(storage: Storage): Record<string, string> {
  const out: Record<string, string> = {};
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null && !PRIVATE_KEYS.has(key)) out[key] = storage.getItem(key) ?? '';
  }
  return out;
}

// The parts of the settings as a person knows them, for the server's names of the bundle's members.
const MODULE_WORDS: Record<string, string> = {
  config: 'general settings',
  share_config: 'WebDAV share',
  sync_config: 'folder sync',
  llm_config: 'language models',
  rules: 'content rules',
  remote_servers: 'remote servers',
  remote_mounts: 'remote disks',
  remote_tokens: 'remote server logins',
  search_annotations: 'pins and groups',
};
const moduleWords = (name: string) => MODULE_WORDS[name] ?? name;
// "share_config: not in the bundle, ..." names the part by its member.
const warningWords = (warning: string) => warning.replace(/^([a-z_]+):/, (whole, name: string) => (name in MODULE_WORDS ? `${moduleWords(name)}:` : whole));

// The bundle file: the export's "backend" text as the daemon wrote it, inside the page's own
// record of when and how it was made.
export function bundleFileText(exportReply: string, now: Date): string {
  const prefix = '"backend":';
  const at = exportReply.indexOf(prefix);
  if (at < 0 || !exportReply.endsWith('}')) throw new Error('The server answered an export without settings.');
  const backend = exportReply.slice(at + prefix.length, -1);
  const mode = { scope: 'full_browser_state', secret_policy: 'plaintext', import_mode: 'overwrite_all', include_tokens: true };
  const frontend = { local_storage: storageEntries(localStorage), session_storage: storageEntries(sessionStorage), indexeddb: {} };
  return [
    '{',
    `  "schema": ${JSON.stringify(SCHEMA)},`,
    '  "version": 1,',
    `  "created_at": ${JSON.stringify(now.toISOString())},`,
    `  "mode": ${JSON.stringify(mode)},`,
    `  "backend": ${backend},`,
    `  "frontend": ${JSON.stringify(frontend)}`,
    '}',
  ].join('\n');
}

// The saved path inside the desktop program; null for a browser download.
async function download(text: string, now: Date): Promise<string | null> {
  const stamp = now.toISOString().replace(/[-:]/g, '').replace(/\..*$/, '');
  return saveExportFile(`vandrelle-settings-${stamp}.json`, new Blob([text], { type: 'application/json' }));
}

async function saveCurrentSettings(password: string): Promise<string | null> {
  const now = new Date();
  return download(bundleFileText(await api.exportBundle(password), now), now);
}

function readBundleFile(text: string): BundleFileParts {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error('The file is not a settings bundle (it is not JSON).');
  }
  if (parsed === null || typeof parsed !== 'object' || !('backend' in parsed)) {
    throw new Error('The file is not a settings bundle (it has no "backend").');
  }
  const file = parsed as BundleFileParts;
  return { schema: file.schema ?? null, version: file.version ?? null, backend: file.backend };
}

export function BackupPanel({ onRestartNeeded }: { onRestartNeeded: () => void }) {
  const password = useAccountPassword();
  const [file, setFile] = useState<File | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [message, setMessage] = useState('');
  const [result, setResult] = useState<BundleImportReply | null>(null);
  const [rulesChanged, setRulesChanged] = useState(false);

  const run = async (work: (password: string) => Promise<void>) => {
    setError('');
    setMessage('');
    const current = password.take(setError);
    if (current === null) return;
    setBusy(true);
    try {
      await work(current);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const exportNow = (event: Event) => {
    event.preventDefault();
    void run(async (current) => {
      const saved = await saveCurrentSettings(current);
      setMessage(saved ? `The settings were saved to ${saved}.` : 'The settings were saved to a file.');
    });
  };

  const importNow = (event: Event) => {
    event.preventDefault();
    if (!file) return;
    void run(async (current) => {
      setResult(null);
      const parts = readBundleFile(await file.text());
      // A copy of what is about to be replaced, in case the imported settings are not wanted.
      await saveCurrentSettings(current);
      // The server always asks for the rules to be indexed again; the page says so only when the
      // imported rules differ from the ones in use.
      const rulesBefore = await api.getRules().catch(() => null);
      const reply = await api.importBundle(current, parts);
      const rulesAfter = await api.getRules().catch(() => null);
      setRulesChanged(rulesBefore === null || rulesAfter === null || toJson(rulesBefore) !== toJson(rulesAfter));
      setResult(reply);
      setMessage('The settings were imported. A copy of the replaced settings was saved first.');
      if (reply.rules_reindex_required || reply.restart_required) onRestartNeeded();
    });
  };

  return (
    <section class="backup-panel" aria-label="Backup and restore">
      <h2>Backup and restore</h2>
      <p class="muted">
        The file holds every backend setting with its secrets (provider keys, peer passwords), so keep it safe. The account
        password is not in it.
      </p>
      <form class="password-form" onSubmit={exportNow} aria-label="Export settings">
        <button type="submit" disabled={busy}>
          Export settings
        </button>
      </form>
      <form class="password-form" onSubmit={importNow} aria-label="Import settings">
        <label>
          Settings file
          <input type="file" accept="application/json,.json" required onChange={(e) => setFile(e.currentTarget.files?.[0] ?? null)} />
        </label>
        <button type="submit" disabled={busy || !file}>
          Import settings
        </button>
      </form>
      <Notice notice={message} error={error} />
      {result && (
        <div class="import-result">
          <p>Applied: {result.applied_modules.map(moduleWords).join(', ') || 'nothing'}</p>
          {result.warnings.length > 0 && <p class="warning">Warnings: {result.warnings.map(warningWords).join('; ')}</p>}
          {result.rules_reindex_required && rulesChanged && (
            <p class="muted">The content rules changed: restart the server to index with them.</p>
          )}
        </div>
      )}
    </section>
  );
}
