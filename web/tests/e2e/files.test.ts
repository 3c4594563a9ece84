// Acting on results against a real daemon: Enter opens a result with its default application and
// Ctrl+Enter shows it in the file manager (both through the real gio and xdg-mime, whose
// applications are a recording script), a result downloads byte for byte, a folder row expands
// into its preview, and a small tree uploaded into a folder turns up in the next search.
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { apiToken, startDaemon, type Daemon } from './daemon';
import { RecorderDesk } from './desk';
import { logIn, screenshot } from './pages';

const PASSWORD = 'files-pass-1';
const BYTES = crypto.randomBytes(100_000);

let daemon: Daemon;
let token: string;
let desk: RecorderDesk;

function tree(root: string): void {
  fs.mkdirSync(path.join(root, 'docs'), { recursive: true });
  fs.writeFileSync(path.join(root, 'docs', 'quarterly-notes.txt'), 'quarter one\nquarter two\n');
  fs.writeFileSync(path.join(root, 'docs', 'blob-sample.bin'), BYTES);
  const box = path.join(root, 'toolbox');
  for (const d of ['zsub', 'Asub']) fs.mkdirSync(path.join(box, d), { recursive: true });
  for (const f of ['b.txt', 'a.txt', 'C.txt']) fs.writeFileSync(path.join(box, f), f);
  fs.mkdirSync(path.join(root, 'dropbox-inbox'));
}

test.beforeAll(async () => {
  desk = new RecorderDesk();
  daemon = await startDaemon({ password: PASSWORD, tree, env: desk.env() });
  token = await apiToken(daemon, PASSWORD);
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
  desk?.remove();
});

const searchBox = (page: Page) => page.getByRole('searchbox', { name: 'Search' });
const total = (page: Page) => page.getByTestId('total');
const row = (page: Page, index: number) => page.locator(`.vlist .row[data-index="${index}"]`);

async function searchOne(page: Page, word: string): Promise<void> {
  await searchBox(page).fill(word);
  await expect(total(page)).toHaveText('1 result');
}

test('Enter opens a result and Ctrl+Enter shows it in the file manager', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await searchOne(page, 'quarterly-notes');
  await searchBox(page).press('ArrowDown');
  await expect(row(page, 0)).toHaveAttribute('aria-selected', 'true');
  const file = path.join(daemon.root, 'docs', 'quarterly-notes.txt');
  await searchBox(page).press('Enter');
  await expect(page.getByRole('status')).toHaveText('Opened: quarterly-notes.txt');
  expect(await desk.recorded(1)).toBe(`prog:recorder\narg:${file}\nend\n`);
  await searchBox(page).press('Control+Enter');
  await expect(page.getByRole('status')).toHaveText('Shown in the file manager: quarterly-notes.txt');
  expect(await desk.recorded(2)).toBe(`prog:recorder\narg:${file}\nend\nprog:nautilus\narg:--select\narg:--\narg:${file}\nend\n`);
});

test('a result downloads byte for byte without the token in any address, and ranges read only their bytes', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await searchOne(page, 'blob-sample');
  const asked: { url: string; authorization?: string }[] = [];
  page.on('request', (r) => asked.push({ url: r.url(), authorization: r.headers().authorization }));
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Download blob-sample.bin' }).click()]);
  expect(download.suggestedFilename()).toBe('blob-sample.bin');
  expect(fs.readFileSync(await download.path()).equals(BYTES)).toBe(true);
  // The bytes came with the token in the header; no address the browser saw or keeps holds it.
  const fetched = asked.filter((r) => r.url.includes('/api/download/'));
  expect(fetched).toHaveLength(1);
  expect(fetched[0].authorization).toBeTruthy();
  expect(asked.filter((r) => /[?&]Authorization=/i.test(r.url))).toEqual([]);
  expect(download.url()).toMatch(/^blob:/);
  await expect(page.locator('a[href*="Authorization="]')).toHaveCount(0);

  const file = path.join(daemon.root, 'docs', 'blob-sample.bin');
  const url = `${daemon.url}/api/download/${encodeURIComponent(encodeURIComponent(file))}`;
  const ranged = await fetch(url, { headers: { Authorization: token, Range: 'bytes=0-8191' } });
  expect(ranged.status).toBe(206);
  expect(ranged.headers.get('content-range')).toBe('bytes 0-8191/100000');
  expect(Buffer.from(await ranged.arrayBuffer()).equals(BYTES.subarray(0, 8192))).toBe(true);
  const past = await fetch(url, { headers: { Authorization: token, Range: 'bytes=100000-' } });
  expect(past.status).toBe(416);
  expect(past.headers.get('content-range')).toBe('bytes */100000');
  const head = await fetch(url, { method: 'HEAD', headers: { Authorization: token } });
  expect(head.status).toBe(200);
  expect(head.headers.get('content-length')).toBe('100000');
  // The token in the query serves links; without any token the file is refused.
  expect((await fetch(`${url}?Authorization=${encodeURIComponent(token)}`)).status).toBe(200);
  expect((await fetch(url)).status).toBe(401);
});

test('a folder row expands into its preview, folders first', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await searchOne(page, 'toolbox');
  await page.getByRole('button', { name: 'Preview toolbox' }).click();
  const panel = page.getByRole('region', { name: 'Folder preview' });
  await expect(panel.locator('.entry-name')).toHaveText(['Asub', 'zsub', 'a.txt', 'b.txt', 'C.txt']);
  await expect(panel).toContainText('5 entries');
  await screenshot(page, 'folder-preview');
  await page.getByRole('button', { name: 'Hide toolbox' }).click();
  await expect(panel).toHaveCount(0);
});

test('a small tree uploaded into a folder shows in the next search', async ({ page }) => {
  const local = fs.mkdtempSync(path.join(os.tmpdir(), 'vandrelle-pick-'));
  fs.mkdirSync(path.join(local, 'picked', 'deeper'), { recursive: true });
  fs.writeFileSync(path.join(local, 'picked', 'uploaded-alpha.txt'), 'alpha');
  fs.writeFileSync(path.join(local, 'picked', 'deeper', 'uploaded-beta.txt'), 'beta');
  try {
    await logIn(page, daemon.url, PASSWORD);
    await searchOne(page, 'dropbox-inbox');
    await page.getByRole('button', { name: 'Preview dropbox-inbox' }).click();
    const panel = page.getByRole('region', { name: 'Folder preview' });
    await expect(panel).toContainText('This folder is empty.');
    await panel.getByLabel('Upload a folder').setInputFiles(path.join(local, 'picked'));
    const results = panel.getByRole('list', { name: 'Upload results' });
    await expect(results.locator('li')).toHaveCount(4);
    await expect(results).toContainText('success picked/deeper/uploaded-beta.txt');
    await expect(results).toContainText('success picked/uploaded-alpha.txt');
    const inbox = path.join(daemon.root, 'dropbox-inbox');
    expect(fs.readFileSync(path.join(inbox, 'picked', 'deeper', 'uploaded-beta.txt'), 'utf8')).toBe('beta');

    // Files dropped onto the folder's row land there too; the same name again is skipped.
    await searchOne(page, 'dropbox-inbox');
    const drop = async (name: string, text: string) => {
      const data = await page.evaluateHandle(
        ([n, t]) => {
          const transfer = new DataTransfer();
          transfer.items.add(new File([t], n, { type: 'text/plain' }));
          return transfer;
        },
        [name, text],
      );
      await row(page, 0).locator('.drop-target').dispatchEvent('drop', { dataTransfer: data });
    };
    await drop('dropped-gamma.txt', 'gamma');
    await expect(results).toContainText('success dropped-gamma.txt');
    await drop('dropped-gamma.txt', 'changed');
    await expect(results).toContainText('skipped dropped-gamma.txt');
    expect(fs.readFileSync(path.join(inbox, 'dropped-gamma.txt'), 'utf8')).toBe('gamma');

    // The index follows the disk: the next search finds the uploads.
    for (const name of ['uploaded-alpha', 'uploaded-beta', 'dropped-gamma']) {
      await expect(async () => {
        await searchBox(page).fill('');
        await searchBox(page).fill(name);
        await expect(total(page)).toHaveText('1 result', { timeout: 1000 });
      }).toPass({ timeout: 30_000 });
    }
  } finally {
    fs.rmSync(local, { recursive: true, force: true });
  }
});
