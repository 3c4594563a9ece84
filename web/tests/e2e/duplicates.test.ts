// The duplicate finder against a real daemon: a search over a fixture tree with two sets of
// copies (one of them with a hard link, which is the same file and must not count twice), the
// busy answer while results wait, clearing one group and then all, and a new search afterwards;
// before any search the page reports no finding; the copy to keep is chosen, the others shown
// and marked in the export; while a job runs the phase and its files are shown.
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
  // Nothing was searched yet: no finding to report.
  await expect(summary(page)).toHaveText('Choose the files to compare above and press Find duplicates.');
  await expect(page.getByText('No duplicate groups.')).toHaveCount(0);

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

  // Every copy has the row actions; one is picked to keep, and the export marks the others.
  const copy = first.getByRole('listitem', { name: `${daemon.root}/backup/alpha.jpg` });
  const [download] = await Promise.all([page.waitForEvent('download'), copy.getByRole('button', { name: 'Download alpha.jpg' }).click()]);
  expect(fs.readFileSync(await download.path()).equals(Buffer.alloc(6000, 'alpha'))).toBe(true);
  await expect(copy.getByRole('button', { name: 'Open alpha.jpg' })).toBeVisible();
  await expect(copy.getByRole('button', { name: 'Show in folder: alpha.jpg' })).toBeVisible();
  await copy.getByRole('radio', { name: `Keep ${daemon.root}/backup/alpha.jpg` }).check();
  await expect(first.getByTestId('dup-keep')).toContainText(`Keeping ${daemon.root}/backup/alpha.jpg; the other 2 copies can go.`);
  await expect(first.getByRole('button', { name: 'Show the other copies in the file manager' })).toBeVisible();
  const [csv] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export CSV' }).click()]);
  const rows = fs.readFileSync(await csv.path(), 'utf8').trim().split('\n');
  expect(rows[0]).toBe('group_id,size,probable,server_name,full_path,modified,keep');
  const marks = rows.filter((r) => r.includes('alpha')).map((r) => `${r.split(',')[4]} ${r.split(',').pop()}`);
  expect(marks.sort()).toEqual(
    [`${daemon.root}/backup/alpha.jpg yes`, `${daemon.root}/backup/old/alpha copy.jpg no`, `${daemon.root}/photos/alpha.jpg no`].sort(),
  );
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

// A job over this tree ends within one poll, so the reply of a running job in its first phase is
// given to the page here (the server's counts are tested with the job itself): the page shows the
// phase with its files and bytes, not a bare percent that sits at 0.
test('a running search shows its phase with the files and bytes done', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.route('**/api/duplicate_progress', (route) =>
    route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({
        progress: 0,
        is_running: true,
        phase: 'heads',
        files_done: 1234,
        files_total: 56789,
        bytes_done: 5 * 1024 * 1024,
        bytes_total: 220 * 1024 * 1024,
        searched: false,
      }),
    }),
  );
  await page.getByRole('link', { name: 'Duplicates' }).click();
  await expect(page.getByTestId('dup-phase')).toHaveText('Reading the start of each file: 1,234 of 56,789 files (5.0 MB of 220 MB)');
  await expect(page.getByTestId('dup-percent')).toHaveText('0%');
  await expect(summary(page)).toHaveCount(0);
  await screenshot(page, 'duplicates-running');
});
