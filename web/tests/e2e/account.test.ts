// The settings page against a real daemon: the stored settings, refusals with their texts, a
// password change, the restart through the relaunch route, and the login with the new password.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn } from './pages';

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

  // Storing needs the account password again.
  await serverName.fill('renamed');
  const settings = page.locator('form.settings-form');
  await settings.getByLabel('Current password (needed to store)').fill('wrong-password');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await expect(page.getByRole('alert')).toHaveText('The current password is wrong.');
  await settings.getByLabel('Current password (needed to store)').fill(OLD_PASSWORD);
  await page.getByRole('button', { name: 'Save settings' }).click();
  await expect(page.getByRole('status').first()).toHaveText('Settings saved. They take effect when the server restarts.');
  const stored = JSON.parse(fs.readFileSync(path.join(daemon.dir, 'config', 'config.json'), 'utf8'));
  expect(stored.server_name).toBe('renamed');
  expect(stored.drive_list).toEqual([daemon.root]);
  // The store replaced the clear password of the older file by its hash.
  expect(stored.password).toMatch(/^\$argon2id\$/);

  // The password change: a wrong current password is refused with its text.
  const change = page.getByRole('form', { name: 'Change password' });
  await change.getByLabel('Current password', { exact: true }).fill('wrong-password');
  await change.getByLabel('New password', { exact: true }).fill(NEW_PASSWORD);
  await change.getByLabel('New password again').fill(NEW_PASSWORD);
  await change.getByRole('button', { name: 'Change password' }).click();
  await expect(change.getByRole('alert')).toHaveText('The current password is wrong.');
  await change.getByLabel('Current password', { exact: true }).fill(OLD_PASSWORD);
  // A new password shorter than 8 characters is refused with the server's sentence.
  await change.getByLabel('New password', { exact: true }).fill('short');
  await change.getByLabel('New password again').fill('short');
  await change.getByRole('button', { name: 'Change password' }).click();
  await expect(change.getByRole('alert')).toHaveText('Bad Request: The new password must have at least 8 characters.');
  await change.getByLabel('New password', { exact: true }).fill(NEW_PASSWORD);
  await change.getByLabel('New password again').fill(NEW_PASSWORD);
  await change.getByRole('button', { name: 'Change password' }).click();
  await expect(change.getByRole('status')).toContainText('Password changed.');
  // The change keeps the settings stored before it.
  const changedText = fs.readFileSync(path.join(daemon.dir, 'config', 'config.json'), 'utf8');
  const changed = JSON.parse(changedText);
  expect(changed.server_name).toBe('renamed');
  expect(changed.password).toMatch(/^\$argon2id\$/);
  expect(changed.password).not.toBe(stored.password);
  expect(changedText).not.toContain(NEW_PASSWORD);

  // The restart: the daemon goes away, comes back with the stored settings, and the page asks
  // for a new login, which the old password no longer passes.
  const before = daemon.pids();
  await page.getByRole('button', { name: 'Restart the server now' }).click();
  await expect(page.getByRole('button', { name: 'Log in' })).toBeVisible({ timeout: 90_000 });
  await page.getByLabel('Password').fill(OLD_PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await expect(page.getByRole('alert')).toHaveText('Wrong user name or password.');
  await page.getByLabel('Password').fill(NEW_PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('link', { name: 'Settings' }).click();
  await expect(page.getByLabel('Server name')).toHaveValue('renamed');
  expect(daemon.pids()).not.toEqual(before);
});

// Runs after the restart above: what the page shows after a save and a reload is what was stored,
// not what the daemon read when it started.
test('saved settings read back at once, before any restart', async ({ page }) => {
  await logIn(page, daemon.url, NEW_PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  await expect(page.getByLabel('Server name')).toHaveValue('renamed');
  await page.getByLabel('Server name').fill('renamed again');
  await page.locator('form.settings-form').getByLabel('Current password (needed to store)').fill(NEW_PASSWORD);
  await page.getByRole('button', { name: 'Save settings' }).click();
  await expect(page.getByRole('status').first()).toHaveText('Settings saved. They take effect when the server restarts.');
  await page.reload();
  await expect(page.getByLabel('Server name')).toHaveValue('renamed again');
});
