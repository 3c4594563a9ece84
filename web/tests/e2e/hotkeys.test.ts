// Hot keys and the clipboard against a real daemon on a virtual display (CTest runs this suite
// inside xvfb-run; the daemon inherits the display): the settings page shows each row's
// registration, and a file cut from the result list is on the X
// clipboard, read back by a probe of ours.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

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
