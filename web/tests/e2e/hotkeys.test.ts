// Hot keys and the clipboard against a real daemon on a virtual display (CTest runs this suite
// inside xvfb-run; the daemon inherits the display): the settings page shows each row's
// registration, and a file cut from the result list is on the X
// clipboard, read back by a probe of ours.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { apiToken, startDaemon, type Daemon } from './daemon';
import { fillAccountPassword, logIn, screenshot } from './pages';
import { png } from './png';

const PASSWORD = 'hotkeys-web-1';
let daemon: Daemon;

const probe = () => {
  const bin = process.env.VANDRELLE_CLIPBOARD_PROBE;
  if (!bin) throw new Error('VANDRELLE_CLIPBOARD_PROBE must name the clipboard probe');
  return bin;
};

test.beforeAll(async () => {
  test.setTimeout(120_000);
  daemon = await startDaemon({
    password: PASSWORD,
    hotKeys: [
      { name: 'default_page', hot_key: 'Ctrl+Alt+K', param: 'http://localhost/search' },
      { name: 'context_search', hot_key: 'Alt+Q', param: '' },
      { name: 'current_path', hot_key: 'ctrl+alt+k', param: 'http://localhost/search' },
    ],
    tree: (root) => {
      fs.writeFileSync(path.join(root, 'clip-one.txt'), 'one');
      fs.writeFileSync(path.join(root, 'clip two.txt'), 'two');
      fs.mkdirSync(path.join(root, 'pasted'));
    },
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

test('the settings page shows each hot key with its registration', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/settings`);
  const panel = page.getByRole('region', { name: 'Hot keys' });
  // This daemon runs as the desktop program's backend: the program owns the hot keys, so in a
  // browser the daemon reports every row as not taken by itself yet.
  await expect(panel.getByTestId('hotkeys-summary')).toHaveText('0 registered, 0 failed (builtin)');
  const row = (key: string) => panel.locator(`tr[data-hotkey="${key}"]`);
  for (const key of ['Ctrl+Alt+K', 'Alt+Q', 'ctrl+alt+k']) {
    await expect(row(key).locator('.hotkey-state')).toHaveText('pending');
    await expect(row(key)).toContainText('Hotkeys have not been initialized yet.');
  }
  await expect(row('Alt+Q')).toContainText('Context search for the window under the pointer');
  await panel.scrollIntoViewIfNeeded();
  await screenshot(page, 'hotkeys-settings');
});

test('the settings page edits the hot keys, says what each does and stores them for the next start', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/settings`);
  const editor = page.getByRole('group', { name: 'Hot keys' });
  const row = (n: number) => editor.locator(`[data-hotkey-row="${n}"]`);
  await expect(row(0).locator('.hotkey-purpose')).toHaveText('Opens name search');
  await expect(row(1).locator('.hotkey-purpose')).toHaveText('Context search for the window under the pointer');
  await expect(row(2)).toContainText('An earlier row has these keys already.');

  await editor.getByLabel('Page of hot key 1').selectOption('/quick-launcher');
  await expect(row(0).locator('.hotkey-purpose')).toHaveText('Opens the quick launcher');
  await editor.getByLabel('Keys of hot key 3').fill('ctrl+alt+j');
  await expect(row(2).locator('.error')).toHaveCount(0);
  await row(1).getByRole('button', { name: 'Remove' }).click();
  await editor.getByRole('button', { name: 'Add a hot key' }).click();
  await editor.getByLabel('Page of hot key 3').selectOption('/content-search');
  await editor.getByLabel('Keys of hot key 3').fill('Ctrl + C');
  await expect(row(2)).toContainText('Not a key combination the program can take');
  const form = page.locator('form.settings-form');
  await fillAccountPassword(page, PASSWORD);
  // A row the program could not take stops the store.
  await form.getByRole('button', { name: 'Save settings' }).click();
  expect(await editor.getByLabel('Keys of hot key 3').evaluate((input) => (input as HTMLInputElement).validity.valid)).toBe(false);
  await expect(page.getByText('Settings saved.')).toHaveCount(0);
  // The copy key is taken, with a word that every program uses it.
  await editor.getByLabel('Keys of hot key 3').fill('ctrl+c');
  await expect(row(2).getByTestId('hotkey-warning')).toHaveText(
    'Ctrl+C is the copy key of almost every program: as a hot key it no longer works in them while Vandrelle runs. Alt+C or Ctrl+Alt+C leaves it to them.',
  );
  await editor.getByLabel('Keys of hot key 3').fill('alt+c');
  await expect(row(2).getByTestId('hotkey-warning')).toHaveCount(0);
  await expect(row(2).locator('.hotkey-purpose')).toHaveText('Opens content search');
  await screenshot(page, 'hotkeys-editor');
  await form.getByRole('button', { name: 'Save settings' }).click();
  await expect(page.getByText('Settings saved. They take effect when the server restarts.')).toBeVisible();
  // The saving form is long: what to do next comes into view.
  await expect(page.getByRole('button', { name: 'Restart the server now' })).toBeInViewport();

  const stored = (await (await fetch(`${daemon.url}/api/get_config`, { headers: { Authorization: await apiToken(daemon, PASSWORD) } })).json()) as {
    hot_keys: { name: string; hot_key: string; param: string }[];
  };
  const at = (route: string) => `http://localhost:${daemon.port}${route}`;
  expect(stored.hot_keys).toEqual([
    { name: 'default_page', hot_key: 'Ctrl+Alt+K', param: at('/quick-launcher') },
    { name: 'current_path', hot_key: 'ctrl+alt+j', param: 'http://localhost/search' },
    { name: 'default_page', hot_key: 'alt+c', param: at('/content-search') },
  ]);
  await page.reload();
  await expect(page.getByRole('group', { name: 'Hot keys' }).locator("[data-hotkey-row]")).toHaveCount(3);
});

test('a file cut from the result list is on the clipboard for a file manager', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('searchbox', { name: 'Search' }).fill('clip two');
  const found = page.getByRole('row').filter({ hasText: 'clip two.txt' });
  // The row's icon comes from the daemon's toolkit thread, which the clipboard then uses too.
  await expect(found.locator('img.row-icon')).toBeVisible();
  await found.click();
  await page.getByRole('button', { name: 'Cut file' }).click();
  await expect(page.getByRole('status')).toHaveText('Cut to the clipboard: clip two.txt');
  const text = execFileSync(probe(), ['get', 'x-special/gnome-copied-files']).toString();
  expect(text).toBe(`cut\nfile://${path.join(daemon.root, 'clip%20two.txt')}\n`);
  expect(execFileSync(probe(), ['get', 'application/x-kde-cutselection']).toString()).toBe('1');

  await page.getByRole('button', { name: 'Copy file' }).click();
  await expect(page.getByRole('status')).toHaveText('Copied to the clipboard: clip two.txt');
  expect(execFileSync(probe(), ['get', 'x-special/gnome-copied-files']).toString()).toMatch(/^copy\n/);
  await screenshot(page, 'hotkeys-clipboard-cut');
});

// A 2 × 2 RGB PNG.
function smallPng(): Buffer {
  return png(2, 2, 2, Buffer.from([0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 9, 9, 9]));
}

test('an image copied in another program is pasted into the selected folder', async ({ page }) => {
  const source = path.join(daemon.dir, 'copied.png');
  fs.writeFileSync(source, smallPng());
  // Another program (our probe) owns the clipboard and offers the image.
  const owner = spawn(probe(), ['serve', 'image/png', source], { stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise<void>((resolve) => owner.stdout!.once('data', () => resolve()));
  try {
    await logIn(page, daemon.url, PASSWORD);
    await page.getByRole('searchbox', { name: 'Search' }).fill('pasted');
    const folder = page.getByRole('row').filter({ hasText: 'pasted' }).first();
    await expect(folder.locator('img.row-icon')).toBeVisible();
    await folder.click();
    await page.getByRole('button', { name: 'Paste image' }).click();
    const saved = path.join(daemon.root, 'pasted', 'clipboard-image.png');
    await expect.poll(() => fs.existsSync(saved), { timeout: 20_000 }).toBe(true);
    expect(fs.readFileSync(saved).subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    await screenshot(page, 'hotkeys-paste-image');
  } finally {
    owner.kill();
  }
});
