// The settings page's backup panel against a real daemon: the export saves a bundle file, that
// file imports back (after a safety copy of the current settings) with all nine modules applied,
// and a wrong password shows the reply's own text and changes nothing.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { fillAccountPassword, logIn, screenshot } from './pages';

const PASSWORD = 'backup-pass-1';
const MODULES = 'config, share_config, sync_config, llm_config, rules, remote_servers, remote_mounts, remote_tokens, search_annotations';
// The same parts as the page names them.
const APPLIED =
  'general settings, WebDAV share, folder sync, language models, content rules, remote servers, remote disks, remote server logins, pins and groups';
const RULES_CHANGED = 'The content rules changed: restart the server to index with them.';

let daemon: Daemon;

test.beforeAll(async () => {
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => fs.writeFileSync(path.join(root, 'one.txt'), 'one'),
    configFiles: {
      'remote_servers.json': JSON.stringify([{ name: 'peer', base_url: 'https://peer.invalid:8444', protocol: 1, username: 'bob', password: 'peer-pass' }], null, 2),
    },
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

async function saveDownload(page: Page, click: () => Promise<void>, name: string): Promise<string> {
  const download = page.waitForEvent('download');
  await click();
  const file = path.join(daemon.dir, name);
  await (await download).saveAs(file);
  return file;
}

function configFiles(): Record<string, string> {
  const dir = path.join(daemon.dir, 'config');
  const out: Record<string, string> = {};
  // The folder-sync state database (and its journal) is written by the sync scheduler on its own.
  for (const name of fs.readdirSync(dir)) {
    if (/^sync\.sqlite(-wal|-shm|-journal)?$/.test(name)) continue;
    out[name] = fs.readFileSync(path.join(dir, name), 'latin1');
  }
  return out;
}

test('export saves a bundle file, which imports back; a wrong password shows the reply', async ({ page }) => {
  test.setTimeout(120_000);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const exportForm = page.getByRole('form', { name: 'Export settings' });
  const importForm = page.getByRole('form', { name: 'Import settings' });
  const panel = page.getByRole('region', { name: 'Backup and restore' });

  // Export.
  await fillAccountPassword(page, PASSWORD);
  const saved = await saveDownload(page, () => exportForm.getByRole('button', { name: 'Export settings' }).click(), 'bundle.json');
  await expect(panel.getByRole('status')).toHaveText('The settings were saved to a file.');
  const text = fs.readFileSync(saved, 'utf8');
  const bundle = JSON.parse(text);
  expect(Object.keys(bundle)).toEqual(['schema', 'version', 'created_at', 'mode', 'backend', 'frontend']);
  expect(bundle.schema).toBe('vandrelle.settings.bundle');
  expect(Object.keys(bundle.backend)).toEqual(MODULES.split(', '));
  expect(bundle.backend.remote_servers[0].password).toBe('peer-pass');
  expect(text).not.toContain(PASSWORD);
  expect(JSON.stringify(bundle.frontend)).not.toContain('vandrelle.token');

  // A wrong password: the reply's text, nothing imported, no backup made.
  const before = configFiles();
  await importForm.getByLabel('Settings file').setInputFiles(saved);
  await fillAccountPassword(page, 'wrong-password');
  await importForm.getByRole('button', { name: 'Import settings' }).click();
  await expect(panel.getByRole('alert')).toHaveText('The current password is wrong.');
  expect(fs.existsSync(path.join(daemon.dir, 'backups'))).toBe(false);
  expect(configFiles()).toEqual(before);
  // The session survives a wrong password.
  await expect(page.getByLabel('Server name')).toHaveValue('webtest');

  // The exported file imports back: a safety copy downloads first, then all nine modules apply.
  await fillAccountPassword(page, PASSWORD);
  const safety = await saveDownload(page, () => importForm.getByRole('button', { name: 'Import settings' }).click(), 'safety.json');
  await expect(panel.getByRole('status')).toHaveText('The settings were imported. A copy of the replaced settings was saved first.');
  await expect(panel.getByText(`Applied: ${APPLIED}`)).toBeVisible();
  // The file holds the rules in use: nothing to index again.
  await expect(panel.getByText(RULES_CHANGED)).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Restart the server now' })).toBeVisible();
  expect(JSON.parse(fs.readFileSync(safety, 'utf8')).backend.remote_servers[0].name).toBe('peer');
  const after = configFiles();
  for (const name of Object.keys(before)) expect(after[name], name).toBe(before[name]);
  const backups = fs.readdirSync(path.join(daemon.dir, 'backups', 'settings_bundle'));
  expect(backups).toHaveLength(1);
  await screenshot(page, 'settings-backup');

  // A file whose content rules differ says so.
  const changed = path.join(daemon.dir, 'changed.json');
  const other = JSON.parse(text);
  other.backend.rules.rules.push({ mode: 'wildcard', search_content: '*.md', case_sensitive: false, search_by: 'name', sort_by: 'name', sort_asc: true, start: 0, end: 0, kind: 2 });
  fs.writeFileSync(changed, JSON.stringify(other));
  await importForm.getByLabel('Settings file').setInputFiles(changed);
  await saveDownload(page, () => importForm.getByRole('button', { name: 'Import settings' }).click(), 'safety-2.json');
  await expect(panel.getByText(RULES_CHANGED)).toBeVisible();
});
