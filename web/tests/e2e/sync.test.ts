// Folder sync against two real daemons: on alpha's settings page the user adds a folder, pairs it
// with beta's folder (chosen from the list beta gives through alpha), runs the pairing, finds the
// file on beta and the run's counts on the page; after both sides changed one file, the conflict
// shows on both servers' pages until the user clears it, both versions stay in both folders, and a
// pairing that cannot run says why in a short line.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { apiToken, loginRemote, startDaemon, USER, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'sync-pass-1';

let alpha: Daemon;
let beta: Daemon;
let alphaToken = '';
let betaToken = '';

async function call(daemon: Daemon, token: string, method: string, route: string, body?: unknown): Promise<string> {
  const reply = await fetch(`${daemon.url}${route}`, {
    method,
    headers: { 'Content-Type': 'application/json', Authorization: token },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  if (!reply.ok) throw new Error(`${route} answered ${reply.status}: ${text}`);
  return text;
}

const tlsPort = (d: Daemon) => JSON.parse(fs.readFileSync(path.join(d.dir, 'config', 'config.json'), 'utf8')).port_https as number;
// Beside the indexed folder, outside the daemon's working folder (which is never synchronised).
const syncDir = (d: Daemon) => path.join(path.dirname(d.root), 'sync');

test.beforeAll(async () => {
  alpha = await startDaemon({ password: PASSWORD, serverName: 'alpha', tree: () => undefined });
  beta = await startDaemon({ password: PASSWORD, serverName: 'beta', tree: () => undefined });
  alphaToken = await apiToken(alpha, PASSWORD);
  betaToken = await apiToken(beta, PASSWORD);
  for (const d of [alpha, beta]) fs.mkdirSync(syncDir(d), { recursive: true });
  await loginRemote(alpha, alphaToken, [
    { name: 'beta', base_url: `https://127.0.0.1:${tlsPort(beta)}`, protocol: 2, username: USER, password: PASSWORD },
  ]);
  await loginRemote(beta, betaToken, [
    { name: 'alpha', base_url: `https://127.0.0.1:${tlsPort(alpha)}`, protocol: 2, username: USER, password: PASSWORD },
  ]);
  await call(beta, betaToken, 'POST', '/api/sync/config', {
    current_password: PASSWORD,
    roots: [{ root_id: 'beta-docs', name: 'Beta docs', path: syncDir(beta) }],
  });
});

test.afterAll(async () => {
  await alpha?.stop();
  await beta?.stop();
  alpha?.remove();
  beta?.remove();
});

test('a folder paired on the page reaches the other server, and a conflict is listed until cleared', async ({ page }) => {
  test.setTimeout(180_000);
  fs.writeFileSync(path.join(syncDir(alpha), 'notes.txt'), 'first words');
  await logIn(page, alpha.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const panel = page.getByRole('region', { name: 'Folder sync' });
  // The settings page's one account-password box.
  const password = page.getByLabel('Current password', { exact: true });

  await panel.getByRole('button', { name: 'Add sync folder' }).click();
  const folder = panel.getByRole('group', { name: 'Sync folder 1' });
  await folder.getByLabel('Folder', { exact: true }).fill(syncDir(alpha));
  await password.fill(PASSWORD);
  await panel.getByRole('button', { name: 'Save folder sync' }).click();
  await expect(panel.getByRole('status')).toHaveText('Folder sync settings saved.');
  await expect(folder.getByLabel('Name')).toHaveValue('sync');

  await panel.getByRole('button', { name: 'Add pairing' }).click();
  const pairing = panel.getByRole('group', { name: 'Sync pairing 1' });
  await pairing.getByLabel('Folder here').selectOption({ label: 'sync' });
  await pairing.getByLabel('Remote server').selectOption('beta');
  await pairing.getByLabel('Folder there').selectOption({ label: 'Beta docs' });
  await password.fill(PASSWORD);
  await panel.getByRole('button', { name: 'Save folder sync' }).click();
  await expect(panel.getByRole('status')).toHaveText('Folder sync settings saved.');

  const run = panel.getByRole('row', { name: 'Sync run beta Beta docs' });
  await run.getByRole('button', { name: 'Sync now' }).click();
  await expect.poll(() => fs.existsSync(path.join(syncDir(beta), 'notes.txt')), { timeout: 60_000 }).toBe(true);
  expect(fs.readFileSync(path.join(syncDir(beta), 'notes.txt'), 'utf8')).toBe('first words');
  await expect(run.getByRole('cell').nth(1)).toHaveText(/^(Done|Up to date)$/, { timeout: 30_000 });
  // The run that carried the file: one change found here, one file sent.
  await expect(run.getByRole('cell').nth(3)).toHaveText('1');
  await expect(run.getByRole('cell').nth(4)).toHaveText('1');
  await expect(run.getByRole('cell').nth(2)).toContainText('Sent: 1 new or changed');
  await screenshot(page, 'sync-paired');

  // A renamed folder is named as a move; the old one waits in beta's trash, which the page
  // measures and empties.
  fs.mkdirSync(path.join(syncDir(alpha), 'old-name'));
  for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(syncDir(alpha), 'old-name', `f${i}.txt`), `file ${i} `.repeat(400));
  await run.getByRole('button', { name: 'Sync now' }).click();
  await expect.poll(() => fs.existsSync(path.join(syncDir(beta), 'old-name', 'f2.txt')), { timeout: 60_000 }).toBe(true);
  await expect(run.getByRole('button', { name: 'Sync now' })).toBeEnabled({ timeout: 30_000 });
  fs.renameSync(path.join(syncDir(alpha), 'old-name'), path.join(syncDir(alpha), 'new-name'));
  await run.getByRole('button', { name: 'Sync now' }).click();
  await expect(run.getByRole('cell').nth(2)).toContainText('Sent: 1 new or changed, 3 moved or renamed, 1 deleted', { timeout: 60_000 });
  expect(fs.readdirSync(path.join(syncDir(beta), 'new-name')).sort()).toEqual(['f0.txt', 'f1.txt', 'f2.txt']);
  const betaWork = JSON.parse(await call(beta, betaToken, 'GET', '/api/sync/work_dir')) as { roots: { trash_entries: number }[] };
  expect(betaWork.roots[0].trash_entries).toBeGreaterThan(0);
  // Alpha's trash is empty so far; a file deleted on beta goes into it at alpha's next run.
  fs.rmSync(path.join(syncDir(beta), 'new-name', 'f0.txt'));
  await expect(run.getByRole('button', { name: 'Sync now' })).toBeEnabled({ timeout: 30_000 });
  await run.getByRole('button', { name: 'Sync now' }).click();
  await expect.poll(() => fs.existsSync(path.join(syncDir(alpha), 'new-name', 'f0.txt')), { timeout: 60_000 }).toBe(false);
  await expect(run.getByRole('cell').nth(2)).toContainText('Received: 1 deleted', { timeout: 30_000 });
  const work = panel.getByRole('listitem', { name: 'Work folder of sync' });
  await expect(work).toContainText(/trash [1-9][0-9.]* (B|KB) \(1 item\)/, { timeout: 15_000 });
  await work.getByRole('button', { name: 'Empty trash and unfinished transfers' }).click();
  await expect(work).toContainText('trash 0 B (0 items), unfinished transfers 0 B (0 files)');
  await expect(panel.getByRole('status')).toHaveText('Cleared the work folder of sync.');

  // Both sides change the file; beta's own pairing sends its version to alpha, which keeps both.
  const alphaConfig = JSON.parse(await call(alpha, alphaToken, 'GET', '/api/sync/config')) as { roots: { root_id: string }[] };
  await call(beta, betaToken, 'POST', '/api/sync/config', {
    current_password: PASSWORD,
    roots: [{ root_id: 'beta-docs', name: 'Beta docs', path: syncDir(beta) }],
    links: [{ link_id: 'to-alpha', local_root_id: 'beta-docs', remote_device: 'alpha', remote_root_id: alphaConfig.roots[0].root_id }],
  });
  fs.writeFileSync(path.join(syncDir(alpha), 'notes.txt'), 'alpha changed this');
  fs.writeFileSync(path.join(syncDir(beta), 'notes.txt'), 'beta changed this too');
  await expect
    .poll(
      async () => {
        await call(beta, betaToken, 'POST', '/api/sync/run', { link_ids: ['to-alpha'] }).catch(() => '');
        return fs.readdirSync(syncDir(alpha)).filter((n) => n.includes('.sync-conflict-')).length;
      },
      { timeout: 60_000, intervals: [2_000] },
    )
    .toBe(1);
  const conflicts = panel.getByRole('list', { name: 'Sync conflicts' });
  await expect(conflicts).toContainText('notes.txt: the other version is kept as', { timeout: 15_000 });
  await screenshot(page, 'sync-conflict');
  // Alpha's own run brings the folders together; both keep the two versions.
  await expect
    .poll(
      async () => {
        await call(alpha, alphaToken, 'POST', '/api/sync/run', {}).catch(() => '');
        const names = (d: Daemon) => fs.readdirSync(syncDir(d)).filter((n) => n.startsWith('notes')).sort();
        return JSON.stringify(names(alpha)) === JSON.stringify(names(beta)) ? names(beta).length : 0;
      },
      { timeout: 60_000, intervals: [2_000] },
    )
    .toBe(2);
  for (const d of [alpha, beta]) {
    const kept = fs
      .readdirSync(syncDir(d))
      .filter((n) => n.startsWith('notes'))
      .map((n) => fs.readFileSync(path.join(syncDir(d), n), 'utf8'))
      .sort();
    expect(kept).toEqual(['alpha changed this', 'beta changed this too']);
  }

  // Beta's page lists the same conflict.
  const betaPage = await page.context().newPage();
  await logIn(betaPage, beta.url, PASSWORD);
  await betaPage.getByRole('link', { name: 'Settings' }).click();
  const betaPanel = betaPage.getByRole('region', { name: 'Folder sync' });
  const betaConflicts = betaPanel.getByRole('list', { name: 'Sync conflicts' });
  await expect(betaConflicts).toContainText('notes.txt: the other version is kept as', { timeout: 30_000 });
  await betaConflicts.scrollIntoViewIfNeeded();
  await screenshot(betaPage, 'sync-conflict-beta');
  await betaPage.close();

  await panel.getByRole('button', { name: 'Clear Conflicts' }).click();
  await expect(panel.getByText('No conflicts.')).toBeVisible();

  // A pairing with a server alpha is not logged in to fails with a plain reason.
  const current = JSON.parse(await call(alpha, alphaToken, 'GET', '/api/sync/config')) as {
    roots: { root_id: string; name: string; path: string }[];
    links: Record<string, unknown>[];
  };
  await call(alpha, alphaToken, 'POST', '/api/sync/config', {
    current_password: PASSWORD,
    roots: current.roots,
    links: [...current.links, { link_id: 'to-gamma', local_root_id: current.roots[0].root_id, remote_device: 'gamma', remote_root_id: 'g' }],
  });
  await page.reload();
  const failed = panel.getByRole('row', { name: 'Sync run gamma g' });
  await failed.getByRole('button', { name: 'Sync now' }).click();
  await expect(failed.getByRole('cell').nth(1)).toHaveText('Failed: Remote server not connected', { timeout: 30_000 });
  await failed.scrollIntoViewIfNeeded();
  await screenshot(page, 'sync-failed');

  // On a phone a pairing with a long name and a long failure stays within the screen: every
  // cell, the conflicts among them, is there to read.
  await call(alpha, alphaToken, 'POST', '/api/sync/config', {
    current_password: PASSWORD,
    roots: current.roots,
    links: [...current.links, { link_id: 'to-nowhere', local_root_id: current.roots[0].root_id, remote_device: 'beta', remote_root_id: `missing-${'x'.repeat(160)}` }],
  });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.reload();
  const long = panel.getByRole('row', { name: /^Sync run beta missing-x+$/ });
  await long.getByRole('button', { name: 'Sync now' }).click();
  await expect(long.getByRole('cell').nth(1)).toContainText('Failed:', { timeout: 30_000 });
  await long.scrollIntoViewIfNeeded();
  const table = panel.getByRole('table', { name: 'Sync runs' });
  const widths = await table.evaluate((t) => ({ table: t.scrollWidth, page: document.documentElement.clientWidth }));
  expect(widths.table).toBeLessThanOrEqual(widths.page);
  const conflictsCell = await long.getByRole('cell').nth(6).boundingBox();
  expect(conflictsCell).not.toBeNull();
  expect(conflictsCell!.x + conflictsCell!.width).toBeLessThanOrEqual(390);
  await screenshot(page, 'sync-phone');
});
