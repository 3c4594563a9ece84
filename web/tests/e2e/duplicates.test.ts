// The duplicate finder against a real daemon: a search over a fixture tree with two sets of
// copies (one of them with a hard link, which is the same file and must not count twice), the
// busy answer while results wait, clearing one group and then all, and a new search afterwards.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'duplicates-pass-1';

function tree(root: string): void {
  // Readable by whoever the daemon reads for.
  fs.chmodSync(path.dirname(root), 0o755);
  fs.chmodSync(root, 0o755);
  const write = (rel: string, bytes: Buffer) => {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), bytes);
  };
  const alpha = Buffer.alloc(6000, 'alpha');
  write('photos/alpha.jpg', alpha);
  write('backup/alpha.jpg', alpha);
  write('backup/old/alpha copy.jpg', alpha);
  fs.linkSync(path.join(root, 'photos/alpha.jpg'), path.join(root, 'photos/alpha-link.jpg'));
  const beta = Buffer.alloc(1200, 'beta');
  write('docs/beta.txt', beta);
  write('docs/beta (1).txt', beta);
  // Same size as beta, other content: not a duplicate.
  write('docs/gamma.txt', Buffer.alloc(1200, 'gamma'));
  write('docs/unique.txt', Buffer.from('only one'));
}

let daemon: Daemon;

test.beforeAll(async () => {
  daemon = await startDaemon({ password: PASSWORD, tree });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

const groups = (page: Page) => page.getByRole('list', { name: 'Duplicate groups' }).locator(':scope > li');
const summary = (page: Page) => page.getByTestId('dup-summary');

test('find groups, refuse while results wait, clear one, clear all, search again', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Duplicates' }).click();
  await expect(page).toHaveURL(/\/duplicates$/);
  await expect(summary(page)).toHaveText('No duplicate groups.');

  await page.getByRole('checkbox', { name: 'Fast mode' }).uncheck();
  await page.getByRole('button', { name: 'Find duplicates' }).click();
  await expect(summary(page)).toHaveText('2 groups, 5 files');
  // Largest first; within a group by full path; the hard link stands for one file only.
  await expect(groups(page)).toHaveCount(2);
  const first = groups(page).nth(0);
  await expect(first.locator('.dup-head strong')).toHaveText('5.9 KB');
  await expect(first.locator('.dup-files li')).toHaveCount(3);
  await expect(first.locator('.dup-files .path').first()).toHaveText(`${daemon.root}/backup/alpha.jpg`);
  await expect(first.locator('.badge')).toHaveCount(0);
  await expect(groups(page).nth(1).locator('.dup-files .path')).toHaveText([`${daemon.root}/docs/beta (1).txt`, `${daemon.root}/docs/beta.txt`]);
  await screenshot(page, 'duplicates-groups');

  // Results block a new search until they are cleared.
  await page.getByRole('button', { name: 'Find duplicates' }).click();
  await expect(page.getByRole('status')).toHaveText('Busy: the results below must be cleared before a new search.');

  await first.getByRole('button', { name: /^Clear group size:/ }).click();
  await expect(summary(page)).toHaveText('1 group, 2 files');
  await expect(groups(page).first().locator('.dup-head strong')).toHaveText('1.2 KB');

  await page.getByRole('button', { name: 'Clear all' }).click();
  await expect(summary(page)).toHaveText('No duplicate groups.');
  await expect(groups(page)).toHaveCount(0);

  await page.getByRole('button', { name: 'Find duplicates' }).click();
  await expect(summary(page)).toHaveText('2 groups, 5 files');
  await page.getByRole('button', { name: 'Clear all' }).click();
  await expect(summary(page)).toHaveText('No duplicate groups.');
});
