// Remote disks against two real daemons: alpha logs in to beta, the user mounts beta on alpha's
// settings page, finds beta's file in alpha's search marked with beta's name, sees a file created
// on beta afterwards appear without a remount, and unmounts beta again.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { apiToken, loginRemote, startDaemon, USER, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'remote-disk-pass-1';

let alpha: Daemon;
let beta: Daemon;

test.beforeAll(async () => {
  alpha = await startDaemon({ password: PASSWORD, serverName: 'alpha', tree: (root) => fs.writeFileSync(path.join(root, 'mine.txt'), 'a') });
  beta = await startDaemon({
    password: PASSWORD,
    serverName: 'beta',
    tree: (root) => fs.writeFileSync(path.join(root, 'only_on_beta.txt'), 'b'),
  });
  const betaTls = JSON.parse(fs.readFileSync(path.join(beta.dir, 'config', 'config.json'), 'utf8')).port_https as number;
  const token = await apiToken(alpha, PASSWORD);
  // Asked again until alpha holds beta's token: beta, just started, may not take a login at once.
  await loginRemote(alpha, token, [
    { name: 'beta', base_url: `https://127.0.0.1:${betaTls}`, protocol: 2, username: USER, password: PASSWORD },
  ]);
});

test.afterAll(async () => {
  await alpha?.stop();
  await beta?.stop();
  alpha?.remove();
  beta?.remove();
});

const searchBox = (page: Page) => page.getByRole('searchbox', { name: 'Search' });
const firstRow = (page: Page) => page.locator('.vlist .row[data-index="0"]');

test('a mounted remote server is searched here and followed until it is unmounted', async ({ page }) => {
  test.setTimeout(180_000);
  await logIn(page, alpha.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const panel = page.getByRole('region', { name: 'Remote disks' });
  const row = panel.getByRole('row', { name: 'Remote disk beta' });
  await expect(row).toContainText('Not mounted');
  await row.getByRole('button', { name: 'Mount', exact: true }).click();
  await expect(row).toContainText('Mounted', { timeout: 60_000 });
  await expect(row).toContainText('Yes');
  await screenshot(page, 'remote-disk-mounted');

  await page.getByRole('link', { name: 'Search', exact: true }).click();
  await searchBox(page).fill('only_on_beta');
  await expect(firstRow(page).locator('.name-text')).toHaveText('only_on_beta.txt');
  await expect(firstRow(page).locator('.server-badge')).toHaveText('beta');
  await screenshot(page, 'remote-disk-search');

  // A file made on beta now reaches alpha through beta's change callbacks.
  fs.writeFileSync(path.join(beta.root, 'fresh_on_beta.txt'), 'new');
  await expect(async () => {
    await searchBox(page).fill('');
    await searchBox(page).fill('fresh_on_beta');
    await expect(firstRow(page).locator('.name-text')).toHaveText('fresh_on_beta.txt', { timeout: 2_000 });
  }).toPass({ timeout: 30_000 });

  await page.getByRole('link', { name: 'Settings' }).click();
  await row.getByRole('button', { name: 'Unmount' }).click();
  await expect(row).toContainText('Not mounted');
  await page.getByRole('link', { name: 'Search', exact: true }).click();
  await searchBox(page).fill('only_on_beta');
  await expect(page.getByTestId('total')).toHaveText('0 results');
});
