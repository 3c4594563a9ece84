// The session of the page against two real daemons: a refusal by another server reached through
// this one (its 401, after its password changed) is shown on that server's rows and never ends
// this page's login; only this server's own refusal of the token does. And the site icon is served.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { apiToken, loginRemote, startDaemon, USER, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'session-pass-1';
const BETA_NEW = 'session-pass-2';

let alpha: Daemon;
let beta: Daemon;

const tlsPort = (d: Daemon) => JSON.parse(fs.readFileSync(path.join(d.dir, 'config', 'config.json'), 'utf8')).port_https as number;

test.beforeAll(async () => {
  alpha = await startDaemon({ password: PASSWORD, serverName: 'alpha', tree: () => undefined });
  beta = await startDaemon({ password: PASSWORD, serverName: 'beta', tree: () => undefined });
  await loginRemote(alpha, await apiToken(alpha, PASSWORD), [
    { name: 'beta', base_url: `https://127.0.0.1:${tlsPort(beta)}`, protocol: 2, username: USER, password: PASSWORD },
  ]);
});

test.afterAll(async () => {
  await alpha?.stop();
  await beta?.stop();
  alpha?.remove();
  beta?.remove();
});

test("a peer's 401 through this server is shown on its rows and keeps this page logged in", async ({ page }) => {
  // Beta's password changes: the login alpha holds for it is refused from now on (alpha's own
  // liveness test asks a public route, so alpha does not know yet).
  const betaToken = await apiToken(beta, PASSWORD);
  const changed = await fetch(`${beta.url}/api/change_password`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: betaToken },
    body: JSON.stringify({ old_password: PASSWORD, new_password: BETA_NEW }),
  });
  expect(changed.status).toBe(200);

  await logIn(page, alpha.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const sync = page.getByRole('region', { name: 'Folder sync' });
  await sync.getByRole('button', { name: 'Add pairing' }).click();
  // Choosing beta asks beta for its folders through alpha: beta answers 401 (and alpha drops its
  // login, so a request right behind it is told that alpha is not logged in to beta). The refusal
  // is shown on beta's row of the remote servers.
  await sync.getByRole('group', { name: 'Sync pairing 1' }).getByLabel('Remote server').selectOption('beta');
  await expect(sync.getByRole('alert')).toContainText(/^beta: (beta refused the login this server holds for it:|This server is not logged in to beta)/);
  const row = page.getByRole('region', { name: 'Remote servers' }).getByRole('row', { name: 'Remote server beta' });
  await expect(row).toContainText('beta refused the login this server holds for it: its password may have changed');
  await screenshot(page, 'session-peer-refused');
  // Still logged in to alpha: the page, its token and its next calls all stay.
  await expect(page.getByRole('button', { name: 'Log in' })).toHaveCount(0);
  expect(await page.evaluate(() => localStorage.getItem('vandrelle.token'))).toBeTruthy();
  await page.getByRole('link', { name: 'Search', exact: true }).click();
  await expect(page.getByRole('searchbox', { name: 'Search' })).toBeVisible();

  // This server's own refusal of the token still ends the session.
  await page.evaluate(() => localStorage.setItem('vandrelle.token', 'not-a-token'));
  await page.getByRole('link', { name: 'Settings' }).click();
  await expect(page.getByRole('button', { name: 'Log in' })).toBeVisible();
});

test('the site icon is served', async () => {
  const icon = await fetch(`${alpha.url}/favicon.ico`);
  expect(icon.status).toBe(200);
  expect(icon.headers.get('content-type')).toMatch(/^image\//);
  const bytes = Buffer.from(await icon.arrayBuffer());
  expect(bytes.subarray(0, 4).equals(Buffer.from([0, 0, 1, 0]))).toBe(true);
});
