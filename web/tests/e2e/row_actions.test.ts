// Every hit can be acted on, against a real daemon over real material nobody here wrote (two MATE
// backgrounds, freedesktop sounds, a dpkg document): the rows of the name, content,
// visual and audio searches, the duplicate finder and the quick launcher all open their file with
// its default application and show it in the file manager (both through the real gio and xdg-mime,
// whose applications are a recording script), download it, copy its path to the browser's
// clipboard, and for a picture find similar pictures, for a recording play it; Enter opens the
// focused row and Ctrl+Enter shows it, on every page. This daemon has no display, so the desktop
// clipboard's buttons are not offered.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Locator, type Page } from '@playwright/test';
import { apiPost, apiToken, startDaemon, type Daemon } from './daemon';
import { RecorderDesk } from './desk';
import { logIn, screenshot } from './pages';

const PASSWORD = 'row-actions-pass-1';
const REAL = {
  wallpaper: '/usr/share/backgrounds/mate/abstract/Flow.png',
  background: '/usr/share/backgrounds/mate/abstract/Elephants.jpg',
  alarm: '/usr/share/sounds/freedesktop/stereo/alarm-clock-elapsed.oga',
  bell: '/usr/share/sounds/freedesktop/stereo/bell.oga',
  document: '/usr/share/doc/dpkg/README.api',
};

let daemon: Daemon;
let desk: RecorderDesk;
let runs = 0;

const everything = { mode: 'wildcard', search_content: '*', case_sensitive: false, search_by: 'name', sort_by: 'name', sort_asc: true, start: 0, end: 0, kind: 0 };
const rules = (handler: string, exts: string[]) => {
  const map = exts.map((ext) => ({ ext, handler }));
  return { rules: [everything], ext_handler_map: map, ext_handler_profiles: [{ name: 'Default', ext_handler_map: map }] };
};

test.beforeAll(async () => {
  test.setTimeout(300_000);
  desk = new RecorderDesk();
  daemon = await startDaemon({
    password: PASSWORD,
    env: { ...desk.env(), DISPLAY: null, WAYLAND_DISPLAY: null, XDG_SESSION_TYPE: null },
    tree: (root) => {
      fs.chmodSync(path.dirname(root), 0o755);
      fs.chmodSync(root, 0o755);
      for (const sub of ['pictures', 'sounds', 'docs', 'copies']) fs.mkdirSync(path.join(root, sub));
      fs.copyFileSync(REAL.wallpaper, path.join(root, 'pictures', 'flow.png'));
      fs.copyFileSync(REAL.background, path.join(root, 'pictures', 'elephants.jpg'));
      fs.copyFileSync(REAL.wallpaper, path.join(root, 'copies', 'flow copy.png'));
      fs.copyFileSync(REAL.alarm, path.join(root, 'sounds', 'alarm.oga'));
      fs.copyFileSync(REAL.bell, path.join(root, 'sounds', 'bell.oga'));
      fs.copyFileSync(REAL.document, path.join(root, 'docs', 'dpkg-api.txt'));
    },
  });
  const token = await apiToken(daemon, PASSWORD);
  await apiPost(daemon, token, '/api/write_rules', rules('text_handler', ['txt']));
  await apiPost(daemon, token, '/api/visual_rules', rules('vision_handler', ['png', 'jpg']));
  await apiPost(daemon, token, '/api/audio_rules', rules('audio_handler', ['oga']));
  const status = (route: string, method = 'GET') =>
    fetch(`${daemon.url}${route}`, { method, headers: { Authorization: token } }).then((r) => r.json() as Promise<Record<string, unknown>>);
  await expect
    .poll(
      async () => {
        const [visual, audio, content] = await Promise.all([status('/api/visual_status'), status('/api/audio_status'), status('/api/content_status', 'POST')]);
        // The bell is too short to be indexed for the audio search: one recording is.
        return [
          !visual.indexing && visual.ready_files === 3,
          !audio.indexing && audio.pending_files === 0 && (audio.ready_files as number) >= 1,
          !content.indexing && content.searchable_files === 1,
        ];
      },
      { timeout: 240_000, intervals: [500] },
    )
    .toEqual([true, true, true]);
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
  desk?.remove();
});

const file = (...parts: string[]) => path.join(daemon.root, ...parts);
const opened = (p: string) => `prog:recorder\narg:${p}\n`;
const shown = (p: string) => `prog:nautilus\narg:--select\narg:--\narg:${p}\n`;

// Open and Show in folder of one row, through its buttons, checked against the recording desk.
async function openAndShow(scope: Locator, name: string, full: string): Promise<void> {
  await scope.getByRole('button', { name: `Open ${name}`, exact: true }).click();
  expect(await desk.next(runs)).toEqual([opened(full)]);
  runs++;
  await scope.getByRole('button', { name: `Show in folder: ${name}` }).click();
  expect(await desk.next(runs)).toEqual([shown(full)]);
  runs++;
}

// "Copy path" of one row: the full path on the browser's clipboard, and said.
async function copyPathOf(page: Page, scope: Locator, name: string, full: string): Promise<void> {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.evaluate(() => navigator.clipboard.writeText('nothing yet'));
  await scope.getByRole('button', { name: `Copy path: ${name}` }).click();
  await expect(page.getByText(`Path copied: ${full}`, { exact: true })).toBeVisible();
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(full);
}

async function downloadOf(page: Page, scope: Locator, name: string): Promise<Buffer> {
  const [download] = await Promise.all([page.waitForEvent('download'), scope.getByRole('button', { name: `Download ${name}` }).click()]);
  expect(download.suggestedFilename()).toBe(name);
  return fs.readFileSync(await download.path());
}

test('a picture of the name search opens, shows, downloads and finds similar pictures', async ({ page }) => {
  test.setTimeout(180_000);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('searchbox', { name: 'Search' }).fill('flow.png');
  await expect(page.getByTestId('total')).toHaveText('1 result');
  const row = page.locator('.vlist .row[data-index="0"]');
  await openAndShow(row, 'flow.png', file('pictures', 'flow.png'));
  expect((await downloadOf(page, row, 'flow.png')).equals(fs.readFileSync(REAL.wallpaper))).toBe(true);
  await copyPathOf(page, row, 'flow.png', file('pictures', 'flow.png'));
  // No desktop to reach: the file clipboard is not offered at all, rather than failing.
  await row.click();
  for (const name of ['Copy file', 'Cut file', 'Paste image']) await expect(page.getByRole('button', { name, exact: true })).toHaveCount(0);
  await screenshot(page, 'row-actions-search');

  // The picture becomes the query of the visual search, which finds it and its copy first.
  await row.getByRole('button', { name: 'Find similar pictures: flow.png' }).click();
  await expect(page).toHaveURL(/\/visual-search\?path=/);
  const hits = page.getByRole('table', { name: 'Visual matches' }).getByTestId('visual-hit-path');
  await expect(hits.first()).toBeVisible({ timeout: 120_000 });
  const found = await hits.allTextContents();
  expect(found.slice(0, 2).sort()).toEqual([file('copies', 'flow copy.png'), file('pictures', 'flow.png')].sort());
  await screenshot(page, 'row-actions-similar');

  // A visual hit has the same actions, and Enter and Ctrl+Enter on its row.
  const hit = page.getByTestId('visual-hit').filter({ hasText: file('copies', 'flow copy.png') });
  await openAndShow(hit, 'flow copy.png', file('copies', 'flow copy.png'));
  await copyPathOf(page, hit, 'flow copy.png', file('copies', 'flow copy.png'));
  await hit.focus();
  await page.keyboard.press('Enter');
  expect(await desk.next(runs)).toEqual([opened(file('copies', 'flow copy.png'))]);
  runs++;
  await page.keyboard.press('Control+Enter');
  expect(await desk.next(runs)).toEqual([shown(file('copies', 'flow copy.png'))]);
  runs++;
});

test('a content hit opens, shows and downloads, and takes Enter and Ctrl+Enter', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Content search' }).click();
  await page.getByRole('searchbox', { name: 'Text to find' }).fill('volatile');
  await page.getByRole('search', { name: 'Content search' }).getByRole('button', { name: 'Search' }).click();
  const hit = page.getByRole('list', { name: 'Content results' }).getByRole('listitem', { name: 'dpkg-api.txt' });
  await expect(hit).toBeVisible();
  await openAndShow(hit, 'dpkg-api.txt', file('docs', 'dpkg-api.txt'));
  expect((await downloadOf(page, hit, 'dpkg-api.txt')).equals(fs.readFileSync(REAL.document))).toBe(true);
  await copyPathOf(page, hit, 'dpkg-api.txt', file('docs', 'dpkg-api.txt'));
  await hit.focus();
  await page.keyboard.press('Enter');
  expect(await desk.next(runs)).toEqual([opened(file('docs', 'dpkg-api.txt'))]);
  runs++;
  await page.keyboard.press('Control+Enter');
  expect(await desk.next(runs)).toEqual([shown(file('docs', 'dpkg-api.txt'))]);
  runs++;
  await screenshot(page, 'row-actions-content');
});

test('an audio hit plays from its passage, and a clip under 5 s is refused before it is sent', async ({ page }) => {
  test.setTimeout(180_000);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Audio search' }).click();
  const form = page.getByRole('form', { name: 'Audio search' });
  await expect(page.getByTestId('audio-minimum')).toHaveText('The recording (or the part of it chosen below) must be at least 5 seconds long.');

  // The bell rings for less than a second: said when it is chosen, and nothing is uploaded.
  const sent: string[] = [];
  page.on('request', (r) => r.url().includes('/api/audio_search') && sent.push(r.url()));
  await form.getByLabel('Recording').setInputFiles(REAL.bell);
  await expect(page.getByTestId('audio-minimum')).toHaveText(/^This recording is \d\.\d s long: the search needs at least 5 seconds of it\.$/);
  await form.getByRole('button', { name: 'Search audio' }).click();
  await expect(page.getByRole('alert')).toHaveText(/^The recording is \d\.\d s long; the search needs at least 5 seconds\.$/);
  expect(sent).toEqual([]);

  await form.getByLabel('Recording').setInputFiles(REAL.alarm);
  await expect(page.getByTestId('audio-minimum')).not.toHaveClass(/error/);
  await form.getByRole('button', { name: 'Search audio' }).click();
  const first = page.getByRole('listitem', { name: 'Audio hit 1' });
  await expect(first.getByTestId('audio-hit-path')).toHaveText(file('sounds', 'alarm.oga'), { timeout: 120_000 });
  await openAndShow(first, 'alarm.oga', file('sounds', 'alarm.oga'));
  expect((await downloadOf(page, first, 'alarm.oga')).equals(fs.readFileSync(REAL.alarm))).toBe(true);
  await copyPathOf(page, first, 'alarm.oga', file('sounds', 'alarm.oga'));
  await first.getByRole('button', { name: 'Play alarm.oga' }).click();
  await expect(page.getByTestId('audio-notice')).toHaveText(/^Playing: alarm\.oga( from \d+\.\d s)?$/);
  await expect(first.getByRole('button', { name: 'Stop alarm.oga' })).toHaveAttribute('aria-pressed', 'true');
  await screenshot(page, 'row-actions-audio');
  await first.getByRole('button', { name: 'Stop alarm.oga' }).click();
  await expect(first.getByRole('button', { name: 'Play alarm.oga' })).toBeVisible();
});

test('a duplicate copy opens, shows and downloads; the copies not kept are shown together', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Duplicates' }).click();
  await page.getByRole('button', { name: 'Find duplicates' }).click();
  await expect(page.getByTestId('dup-summary')).toHaveText('1 group, 2 files');
  const group = page.getByRole('list', { name: 'Duplicate groups' }).locator(':scope > li').first();
  const copy = group.getByRole('listitem', { name: file('copies', 'flow copy.png') });
  await openAndShow(copy, 'flow copy.png', file('copies', 'flow copy.png'));
  expect((await downloadOf(page, copy, 'flow copy.png')).equals(fs.readFileSync(REAL.wallpaper))).toBe(true);
  await copyPathOf(page, copy, 'flow copy.png', file('copies', 'flow copy.png'));
  await group.getByRole('radio', { name: `Keep ${file('pictures', 'flow.png')}` }).check();
  await group.getByRole('button', { name: 'Show the other copy in the file manager' }).click();
  expect(await desk.next(runs)).toEqual([shown(file('copies', 'flow copy.png'))]);
  runs++;
  await screenshot(page, 'row-actions-duplicates');
  await page.getByRole('button', { name: 'Clear all' }).click();
});

test('a quick launcher row opens with Enter and shows with Ctrl+Enter', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Quick launcher' }).click();
  const box = page.getByRole('searchbox', { name: 'Launch' });
  await box.fill('dpkg-api');
  await expect(page.getByTestId('total')).toHaveText('1 result');
  await box.press('Enter');
  expect(await desk.next(runs)).toEqual([opened(file('docs', 'dpkg-api.txt'))]);
  runs++;
  await box.press('Control+Enter');
  expect(await desk.next(runs)).toEqual([shown(file('docs', 'dpkg-api.txt'))]);
  runs++;
  const row = page.locator('.vlist .row[data-index="0"]');
  expect((await downloadOf(page, row, 'dpkg-api.txt')).equals(fs.readFileSync(REAL.document))).toBe(true);
  await copyPathOf(page, row, 'dpkg-api.txt', file('docs', 'dpkg-api.txt'));
});
