// Remote servers against two real daemons: on alpha's settings page the user registers beta, sees
// it connected, browses a folder of beta and downloads a file of it through alpha; beta stops and
// the panel shows it disconnected, beta starts again and the panel shows it connected again.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'remote-pass-1';
const CONTENT = 'the bytes of a file on beta\n';

let alpha: Daemon;
let beta: Daemon;

test.beforeAll(async () => {
  alpha = await startDaemon({ password: PASSWORD, serverName: 'alpha', tree: (root) => fs.writeFileSync(path.join(root, 'mine.txt'), 'a') });
  beta = await startDaemon({
    password: PASSWORD,
    serverName: 'beta',
    tree: (root) => {
      fs.mkdirSync(path.join(root, 'docs'));
      fs.writeFileSync(path.join(root, 'docs', 'shared.txt'), CONTENT);
    },
  });
});

test.afterAll(async () => {
  await alpha?.stop();
  await beta?.stop();
  alpha?.remove();
  beta?.remove();
});

test('a registered remote server is browsed, downloaded from, lost and found again', async ({ page }) => {
  test.setTimeout(240_000);
  const betaTls = JSON.parse(fs.readFileSync(path.join(beta.dir, 'config', 'config.json'), 'utf8')).port_https as number;
  await logIn(page, alpha.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const panel = page.getByRole('region', { name: 'Remote servers' });
  await expect(panel.getByText('No remote server is registered.')).toBeVisible();

  // A wrong password and an address where nothing answers: each refused in its own words, with
  // nothing added.
  await panel.getByLabel('Name of the remote server').fill('beta');
  await panel.getByLabel('Address').fill(`https://127.0.0.1:${betaTls}`);
  await expect(panel.getByLabel('Protocol')).toHaveValue('3');
  await panel.getByLabel('Remote password').fill('wrong');
  await panel.getByRole('button', { name: 'Add remote server' }).click();
  await expect(panel.getByRole('alert')).toContainText(
    'Could not log in to beta: beta refused the user name or password. If they are right, beta may be holding logins after failed ones: try again in half a minute.');
  await expect(panel.getByText('No remote server is registered.')).toBeVisible();
  await panel.getByLabel('Address').fill('https://127.0.0.1:9');
  await panel.getByLabel('Remote password').fill(PASSWORD);
  await panel.getByRole('button', { name: 'Add remote server' }).click();
  await expect(panel.getByRole('alert')).toContainText('Could not log in to beta: beta cannot be reached: check that it is running and that its address is right.');
  await expect(panel.getByText('No remote server is registered.')).toBeVisible();
  await panel.getByLabel('Address').fill(`https://127.0.0.1:${betaTls}`);

  await panel.getByLabel('Remote password').fill(PASSWORD);
  await panel.getByRole('button', { name: 'Add remote server' }).click();
  await expect(panel.getByRole('status')).toHaveText('Connected to beta.');
  const row = panel.getByRole('row', { name: 'Remote server beta' });
  // Beta serves HTTP/3 on its HTTPS port: protocol 3 reaches it over HTTP/3, with no fallback.
  await expect(row).toContainText('Connected (linux, HTTP/3)');
  await screenshot(page, 'remote-servers-connected');

  // Browse beta's folder through alpha and download its file.
  await row.getByRole('button', { name: 'Browse' }).click();
  await expect(page.getByRole('heading', { name: 'Files of beta' })).toBeVisible();
  await page.getByLabel('Folder on beta').fill(beta.root);
  await page.getByRole('button', { name: 'Open' }).click();
  await page.getByRole('button', { name: 'docs/' }).click();
  // A file of beta has the row actions that fit a file of another server: it downloads (through
  // alpha, with the token in a header), it does not offer to open on this screen.
  const entry = page.getByRole('listitem', { name: 'shared.txt' });
  const fetch = entry.getByRole('button', { name: 'Download shared.txt' });
  await expect(fetch).toBeVisible();
  await expect(entry.getByRole('button', { name: 'Open shared.txt' })).toHaveCount(0);
  await screenshot(page, 'remote-browse');
  const asked: string[] = [];
  page.on('request', (r) => asked.push(r.url()));
  const [download] = await Promise.all([page.waitForEvent('download'), fetch.click()]);
  expect(fs.readFileSync(await download.path(), 'utf8')).toBe(CONTENT);
  expect(asked.filter((u) => /Authorization=|x-proxy=/i.test(u))).toEqual([]);
  // Its path (on beta) goes to the browser's clipboard like any other row's.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await entry.getByRole('button', { name: 'Copy path: shared.txt' }).click();
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(path.join(beta.root, 'docs', 'shared.txt'));

  // Beta stops: alpha's keeper notices within a second or two and says why (the panel refreshes
  // every 2 s); beta returns: it logs in again.
  await page.getByRole('link', { name: 'Settings' }).click();
  await beta.stop();
  await expect(row).toContainText('Not connected: beta cannot be reached: check that it is running and that its address is right.', {
    timeout: 10_000,
  });
  await expect(row.getByRole('button', { name: 'Browse' })).toBeDisabled();
  beta.start();
  await beta.ready();
  await expect(row).toContainText('Connected (linux', { timeout: 90_000 });

  // Removing it leaves the list empty.
  await row.getByRole('button', { name: 'Remove' }).click();
  await expect(panel.getByText('No remote server is registered.')).toBeVisible();
  expect(fs.readFileSync(path.join(alpha.dir, 'config', 'remote_servers.json'), 'utf8')).toBe('[]');
});
