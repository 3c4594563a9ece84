// The settings page against a real daemon: the stored settings, refusals with their texts, a
// password change, the restart through the relaunch route, and the login with the new password.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { fillAccountPassword, logIn, screenshot } from './pages';

const OLD_PASSWORD = 'account-pass-1';
const NEW_PASSWORD = 'account-pass-2';

let daemon: Daemon;

test.beforeAll(async () => {
  daemon = await startDaemon({
    takesInstanceLock: true,
    password: OLD_PASSWORD,
    tree: (root) => fs.writeFileSync(path.join(root, 'one.txt'), 'one'),
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

test('settings are stored with the password, and a changed password works after the restart', async ({ page }) => {
  test.setTimeout(180_000);
  await logIn(page, daemon.url, OLD_PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const serverName = page.getByLabel('Server name');
  await expect(serverName).toHaveValue('webtest');
  await expect(page.getByLabel('Drives to index, one folder per line')).toHaveValue(daemon.root);

  // One box asks for the account password, for every change of the page that needs it.
  await expect(page.locator('input[type=password][autocomplete=current-password]')).toHaveCount(1);
  await serverName.fill('renamed');
  const settings = page.locator('form.settings-form');
  // Without it the page points at the box instead of sending.
  await page.getByRole('button', { name: 'Save settings' }).click();
  await expect(settings.getByRole('alert')).toHaveText('Type your current password in the box at the top of the page first.');
  await expect(page.getByLabel('Current password', { exact: true })).toBeFocused();
  await fillAccountPassword(page, 'wrong-password');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await expect(settings.getByRole('alert')).toHaveText('The current password is wrong.');
  // A drive line that names no folder is refused with the line, and nothing is stored.
  const drives = page.getByLabel('Drives to index, one folder per line');
  await fillAccountPassword(page, OLD_PASSWORD);
  await drives.fill(`${daemon.root}\n${daemon.root}/no-such-folder`);
  await page.getByRole('button', { name: 'Save settings' }).click();
  await expect(settings.getByRole('alert')).toHaveText(
    `The drive list line "${daemon.root}/no-such-folder" cannot be indexed: no folder exists there.`,
  );
  expect(JSON.parse(fs.readFileSync(path.join(daemon.dir, 'config', 'config.json'), 'utf8')).server_name).toBe('webtest');
  await drives.fill(daemon.root);
  await page.getByRole('button', { name: 'Save settings' }).click();
  await expect(page.getByRole('status').first()).toHaveText('Settings saved. They take effect when the server restarts.');
  const stored = JSON.parse(fs.readFileSync(path.join(daemon.dir, 'config', 'config.json'), 'utf8'));
  expect(stored.server_name).toBe('renamed');
  expect(stored.drive_list).toEqual([daemon.root]);
  // The store replaced the clear password of the older file by its hash.
  expect(stored.password).toMatch(/^\$argon2id\$/);

  // The password change takes the current password from the same box; a wrong one is refused.
  const change = page.getByRole('form', { name: 'Change password' });
  await fillAccountPassword(page, 'wrong-password');
  await change.getByLabel('New password', { exact: true }).fill(NEW_PASSWORD);
  await change.getByLabel('New password again').fill(NEW_PASSWORD);
  await change.getByRole('button', { name: 'Change password' }).click();
  await expect(change.getByRole('alert')).toHaveText('The current password is wrong.');
  await fillAccountPassword(page, OLD_PASSWORD);
  // A new password shorter than 8 characters is refused with the server's sentence alone.
  await change.getByLabel('New password', { exact: true }).fill('short');
  await change.getByLabel('New password again').fill('short');
  await change.getByRole('button', { name: 'Change password' }).click();
  await expect(change.getByRole('alert')).toHaveText('The new password must have at least 8 characters.');
  await change.getByLabel('New password', { exact: true }).fill(NEW_PASSWORD);
  await change.getByLabel('New password again').fill(NEW_PASSWORD);
  await change.getByRole('button', { name: 'Change password' }).click();
  // The server takes the new password at once, and the page says so: the old one is refused now.
  await expect(change.getByRole('status')).toHaveText(
    'Password changed. It works at once: use the new password from now on, here and on other devices.',
  );
  const oldLogin = await fetch(`${daemon.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'root', password: OLD_PASSWORD }),
  });
  expect(oldLogin.status).toBe(401);
  // The page stays logged in, and the box holds the new password for the next change.
  await expect(page.getByLabel('Current password', { exact: true })).toHaveValue(NEW_PASSWORD);
  await screenshot(page, 'settings-password-changed');
  // The change keeps the settings stored before it.
  const changedText = fs.readFileSync(path.join(daemon.dir, 'config', 'config.json'), 'utf8');
  const changed = JSON.parse(changedText);
  expect(changed.server_name).toBe('renamed');
  expect(changed.password).toMatch(/^\$argon2id\$/);
  expect(changed.password).not.toBe(stored.password);
  expect(changedText).not.toContain(NEW_PASSWORD);

  // The restart: the daemon starts anew in place (the same process, so whoever started it still
  // owns it) with the stored settings, and the page asks for a new login, which the old password
  // no longer passes.
  const starts = () => (fs.readFileSync(daemon.log, 'utf8').match(/backend daemon starting/g) ?? []).length;
  const before = daemon.pids();
  const startsBefore = starts();
  await page.getByRole('button', { name: 'Restart the server now' }).click();
  await expect(page.getByRole('button', { name: 'Log in' })).toBeVisible({ timeout: 90_000 });
  await page.getByLabel('Password').fill(OLD_PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await expect(page.getByRole('alert')).toHaveText('Wrong user name or password.');
  await page.getByLabel('Password').fill(NEW_PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('link', { name: 'Settings' }).click();
  await expect(page.getByLabel('Server name')).toHaveValue('renamed');
  expect(starts()).toBeGreaterThan(startsBefore);
  expect(daemon.pids()).toEqual(before);
});

// Runs after the restart above: what the page shows after a save and a reload is what was stored,
// not what the daemon read when it started.
test('saved settings read back at once, before any restart', async ({ page }) => {
  await logIn(page, daemon.url, NEW_PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  await expect(page.getByLabel('Server name')).toHaveValue('renamed');
  await page.getByLabel('Server name').fill('renamed again');
  await fillAccountPassword(page, NEW_PASSWORD);
  await page.getByRole('button', { name: 'Save settings' }).click();
  await expect(page.getByRole('status').first()).toHaveText('Settings saved. They take effect when the server restarts.');
  await page.reload();
  await expect(page.getByLabel('Server name')).toHaveValue('renamed again');
});
