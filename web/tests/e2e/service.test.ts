// The settings page's service panels against a real daemon: the drive list is checked line by line
// and completed folder by folder, and start at login is switched on and off with the account
// password. The daemon runs as root for a stand-in desktop user (an id without an account, with a
// home folder of its own), so switching on writes a real sudo rule; the test switches it off again.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { fillAccountPassword, logIn, screenshot } from './pages';

const PASSWORD = 'service-pass-1';
const DESKTOP_UID = '3999991';

let daemon: Daemon;
let home: string;

test.beforeAll(async () => {
  home = fs.mkdtempSync('/tmp/vandrelle-web-home-');
  if (process.getuid?.() === 0) fs.chownSync(home, Number(DESKTOP_UID), Number(DESKTOP_UID));
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => fs.mkdirSync(path.join(root, 'docs')),
    env: {
      VANDRELLE_REAL_UID: DESKTOP_UID,
      VANDRELLE_REAL_GID: DESKTOP_UID,
      VANDRELLE_REAL_USER: 'webdesk',
      VANDRELLE_REAL_HOME: home,
      SUDO_UID: null,
      SUDO_GID: null,
      SUDO_USER: null,
      PKEXEC_UID: null,
    },
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
  if (home) fs.rmSync(home, { recursive: true, force: true });
  // Whatever a failed run left of the start at login.
  fs.rmSync(`/etc/sudoers.d/zz-vandrelle-boot-${DESKTOP_UID}`, { force: true });
  fs.rmSync(`/usr/local/libexec/vandrelle/${DESKTOP_UID}`, { recursive: true, force: true });
  try {
    fs.rmdirSync('/usr/local/libexec/vandrelle'); // only when empty
  } catch {
    // in use by a real installation, or already gone
  }
});

test('the drive list shows each line’s status and completes folder names', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const drives = page.getByLabel('Drives to index, one folder per line');
  await expect(drives).toHaveValue(daemon.root);
  const missing = path.join(daemon.root, 'no-such-folder');
  await drives.fill(`${daemon.root}\n${missing}\ndocs/relative`);
  const checks = page.getByRole('list', { name: 'Drive check' });
  await expect(checks.locator('li[data-status="ok"]')).toContainText(daemon.root);
  await expect(checks.locator('li[data-status="not_found"]')).toHaveText(`${missing} No folder exists there`);
  await expect(checks.locator('li[data-status="invalid_format"]')).toContainText('docs/relative');

  const finder = page.getByRole('combobox', { name: 'Find a folder' });
  await finder.fill('/ho');
  const suggestions = page.getByRole('listbox', { name: 'Folder suggestions' });
  await expect(suggestions.getByRole('option', { name: '/home/', exact: true })).toBeVisible();
  await finder.fill(`${daemon.root}/`);
  await suggestions.getByRole('option', { name: `${daemon.root}/docs/`, exact: true }).click();
  await expect(finder).toHaveValue(`${daemon.root}/docs/`);
  await page.getByRole('button', { name: 'Add folder' }).click();
  await expect(drives).toHaveValue(`${daemon.root}\n${missing}\ndocs/relative\n${daemon.root}/docs`);
  await expect(checks.locator('li[data-status="ok"]')).toHaveCount(2);
  await screenshot(page, 'settings-drive-list');
});

test('start at login is switched on and off with the account password', async ({ page }) => {
  test.skip(process.getuid?.() !== 0, 'installing start at login needs a daemon running as root');
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const panel = page.getByRole('form', { name: 'Start at login' });
  const state = panel.getByTestId('boot-state');
  await expect(state).toHaveText('Not installed');
  const toggle = panel.getByRole('checkbox', { name: 'Start the program with administrator rights when I log in' });

  await toggle.check();
  await fillAccountPassword(page, 'wrong-password');
  await panel.getByRole('button', { name: 'Switch on' }).click();
  // The refusal in plain words, with the route's own text beside it.
  await expect(panel.getByRole('alert')).toHaveText('The current password is wrong.');
  await fillAccountPassword(page, PASSWORD);
  await panel.getByRole('button', { name: 'Switch on' }).click();
  await expect(state).toHaveText('Installed');
  expect(fs.existsSync(path.join(home, '.config/autostart/com.quellmark.vandrelle.root.desktop'))).toBe(true);
  expect(fs.statSync(`/etc/sudoers.d/zz-vandrelle-boot-${DESKTOP_UID}`).mode & 0o777).toBe(0o440);
  const stored = JSON.parse(fs.readFileSync(path.join(daemon.dir, 'config', 'config.json'), 'utf8'));
  expect(stored.boot_root_autostart_enabled).toBe(true);
  expect(stored.saved_system_password).toBe('');
  await screenshot(page, 'settings-start-at-login');

  await toggle.uncheck();
  await panel.getByRole('button', { name: 'Switch off' }).click();
  await expect(state).toHaveText('Not installed');
  expect(fs.existsSync(`/etc/sudoers.d/zz-vandrelle-boot-${DESKTOP_UID}`)).toBe(false);
  expect(fs.existsSync(path.join(home, '.config/autostart/com.quellmark.vandrelle.root.desktop'))).toBe(false);
});
