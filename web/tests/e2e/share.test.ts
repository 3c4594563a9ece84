// The settings page's WebDAV share panel against a real daemon: a share user with a read-only
// folder is saved (the password only as its hash, the file owner-only), shows again after a
// reload without its password, and the server's refusals (a repeated user name, a wrong account
// password) show their own text and change nothing.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { fillAccountPassword, logIn, screenshot } from './pages';

const PASSWORD = 'share-pass-1';

let daemon: Daemon;

test.beforeAll(async () => {
  daemon = await startDaemon({ password: PASSWORD, tree: (root) => fs.writeFileSync(path.join(root, 'one.txt'), 'one') });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

const shareFile = () => path.join(daemon.dir, 'config', 'share_config.json');

test('share users and folders are saved, shown again without passwords, and refusals change nothing', async ({ page }) => {
  test.setTimeout(120_000);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const panel = page.getByRole('region', { name: 'WebDAV share' });
  await expect(panel.getByLabel('Share folders over WebDAV')).not.toBeChecked();
  await expect(panel.getByLabel('Address path')).toHaveValue('/share');

  await panel.getByLabel('Share folders over WebDAV').check();
  await panel.getByLabel('Address path').fill('webdav/');
  await panel.getByRole('button', { name: 'Add share user' }).click();
  const user = panel.getByRole('group', { name: 'Share user 1' });
  await user.getByLabel('User name').fill('alice');
  await user.getByLabel('Password', { exact: true }).fill(' alice-pass ');
  await user.getByRole('button', { name: 'Add folder' }).click();
  const folder = panel.getByRole('group', { name: 'Folder 1 of user 1' });
  await folder.getByLabel('Share name').fill('Mes Données');
  await folder.getByLabel('Folder on this computer').fill(daemon.root);
  await folder.getByLabel('Read-only').check();
  await fillAccountPassword(page, PASSWORD);
  // A folder that does not exist is refused with its name, and nothing is written.
  await folder.getByLabel('Folder on this computer').fill(`${daemon.root}/gone`);
  await panel.getByRole('button', { name: 'Save share settings' }).click();
  await expect(panel.getByRole('alert')).toHaveText(`The folder of share "Mes Données" does not exist on this computer: ${daemon.root}/gone`);
  expect(fs.existsSync(shareFile()) ? JSON.parse(fs.readFileSync(shareFile(), 'utf8')).users : []).toEqual([]);
  await folder.getByLabel('Folder on this computer').fill(daemon.root);
  await panel.getByRole('button', { name: 'Save share settings' }).click();
  await expect(panel.getByRole('status')).toHaveText('Share settings saved. They take effect when the server restarts.');
  await expect(page.getByRole('button', { name: 'Restart the server now' })).toBeVisible();

  const saved = JSON.parse(fs.readFileSync(shareFile(), 'utf8'));
  expect(saved.enabled).toBe(true);
  expect(saved.base_path).toBe('/webdav');
  expect(saved.users).toHaveLength(1);
  expect(saved.users[0].username).toBe('alice');
  expect(saved.users[0].password).toMatch(/^\$argon2id\$/);
  expect(saved.users[0].shares).toEqual([{ name: 'Mes Données', root: daemon.root, read_only: true }]);
  expect(fs.statSync(shareFile()).mode & 0o777).toBe(0o600);
  expect(fs.readFileSync(shareFile(), 'utf8')).not.toContain('alice-pass');

  await page.reload();
  const again = page.getByRole('region', { name: 'WebDAV share' });
  await expect(again.getByLabel('Address path')).toHaveValue('/webdav');
  await expect(again.getByLabel('Share folders over WebDAV')).toBeChecked();
  const shown = again.getByRole('group', { name: 'Share user 1' });
  await expect(shown.getByLabel('User name')).toHaveValue('alice');
  await expect(shown.getByLabel('Password', { exact: true })).toHaveValue('');
  await expect(shown.getByLabel('Password', { exact: true })).toHaveAttribute('placeholder', 'unchanged');
  await expect(again.getByRole('group', { name: 'Folder 1 of user 1' }).getByLabel('Read-only')).toBeChecked();
  await again.scrollIntoViewIfNeeded();
  await screenshot(page, 'share-panel');

  // A second user of the same name is refused with the server's text; the file stays as it was.
  const before = fs.readFileSync(shareFile(), 'utf8');
  await again.getByRole('button', { name: 'Add share user' }).click();
  const second = again.getByRole('group', { name: 'Share user 2' });
  await second.getByLabel('User name').fill('alice ');
  await second.getByLabel('Password', { exact: true }).fill('other');
  await fillAccountPassword(page, PASSWORD);
  await again.getByRole('button', { name: 'Save share settings' }).click();
  await expect(again.getByRole('alert')).toHaveText('Duplicate username');
  await second.getByRole('button', { name: 'Remove user' }).click();
  await fillAccountPassword(page, 'wrong-password');
  await again.getByRole('button', { name: 'Save share settings' }).click();
  await expect(again.getByRole('alert')).toHaveText('The current password is wrong.');
  expect(fs.readFileSync(shareFile(), 'utf8')).toBe(before);
  // A wrong account password does not end the session.
  await expect(page.getByRole('link', { name: 'Settings' })).toBeVisible();
});
