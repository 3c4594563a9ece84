// The first start: the account has no password yet (as the desktop program's first start leaves
// it), so nobody logs in until the person at the desktop chooses one. In Chromium against a real
// daemon; the desktop program's page bridge is a stand-in that answers "first_start_token" with a
// token signed by the daemon's own token key, as the program does (the real program runs this in
// app/tests/desktop_process_test.cpp).
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { startDaemon, USER, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

let daemon: Daemon;

test.beforeAll(async () => {
  daemon = await startDaemon({ password: '', tree: (root) => fs.writeFileSync(path.join(root, 'first-notes.txt'), 'x') });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

const base64url = (data: string | Buffer) => Buffer.from(data).toString('base64url');

// A token of the account signed with the daemon's key, as only the key's owner can make one.
function ownersToken(): string {
  const key = fs.readFileSync(path.join(daemon.dir, 'config', 'login_token.key'), 'utf8').trim();
  const now = Math.floor(Date.now() / 1000);
  const body = `${base64url(JSON.stringify({ typ: 'JWT', alg: 'HS256' }))}.${base64url(JSON.stringify({ username: USER, iat: now, exp: now + 600 }))}`;
  return `${body}.${crypto.createHmac('sha256', key).update(body).digest('base64url')}`;
}

async function asDesktopWindow(page: Page, token: string): Promise<void> {
  await page.addInitScript((t) => {
    (window as unknown as Record<string, unknown>).__VANDRELLE_DESKTOP__ = {
      invoke: async (cmd: string) => (cmd === 'first_start_token' ? t : null),
      listen: async () => () => undefined,
    };
  }, token);
}

const setFirst = (token: string, password: string) =>
  fetch(`${daemon.url}/api/first_start/password`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: token },
    body: JSON.stringify({ password }),
  });

test('the desktop window sets the first password and logs in with it; a browser is sent to the desktop', async ({ browser }) => {
  // A browser has no way to set it and nothing logs in.
  const plain = await browser.newPage();
  await plain.goto(daemon.url);
  await expect(plain.getByText('No password has been set for this server yet.')).toBeVisible();
  await expect(plain.getByLabel('New password')).toHaveCount(0);
  await screenshot(plain, 'first-start-browser');
  const refused = await fetch(`${daemon.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: USER, password: '' }),
  });
  expect(refused.status).toBe(401);
  expect((await setFirst('', 'long enough password')).status).toBe(401);

  // The desktop program's window: the agreement, then the password twice.
  const page = await browser.newPage();
  await asDesktopWindow(page, ownersToken());
  await page.goto(daemon.url);
  await page.getByRole('button', { name: 'I accept the agreement' }).click();
  const form = page.getByRole('form', { name: 'Choose a password' });
  await expect(form).toContainText(`the account "${USER}"`);
  // The form comes after the page loaded: its password field still takes the keyboard.
  await expect(form.getByLabel('New password', { exact: true })).toBeFocused();
  await form.getByLabel('New password', { exact: true }).fill('short');
  await form.getByLabel('New password again').fill('short');
  await form.getByRole('button', { name: 'Set the password and log in' }).click();
  await expect(form.getByRole('alert')).toHaveText('The password must have at least 8 characters.');
  await form.getByLabel('New password', { exact: true }).fill('first-start-pass');
  await form.getByLabel('New password again').fill('first-start-pasS');
  await form.getByRole('button', { name: 'Set the password and log in' }).click();
  await expect(form.getByRole('alert')).toHaveText('The two passwords differ.');
  await form.getByLabel('New password again').fill('first-start-pass');
  await screenshot(page, 'first-start-desktop');
  await form.getByRole('button', { name: 'Set the password and log in' }).click();
  await expect(page.getByRole('searchbox', { name: 'Search' })).toBeVisible();

  // Stored as its hash; set once; and it is the password of the login page from now on.
  const stored = JSON.parse(fs.readFileSync(path.join(daemon.dir, 'config', 'config.json'), 'utf8')) as { password: string };
  expect(stored.password.startsWith('$argon2id$')).toBe(true);
  const status = await (await fetch(`${daemon.url}/api/first_start/status`)).json();
  expect(status).toEqual({ password_set: true });
  await new Promise((r) => setTimeout(r, 1100));
  expect((await setFirst(ownersToken(), 'a second first password')).status).toBe(409);
  await page.getByRole('button', { name: 'Log out' }).click();
  await expect(page.getByLabel('User name')).toBeVisible();
  await logIn(page, daemon.url, 'first-start-pass');
  // The browser is now shown the login (its agreement first).
  await plain.reload();
  await expect(plain.getByRole('button', { name: 'I accept the agreement' })).toBeVisible();
  await expect(plain.getByText('No password has been set')).toHaveCount(0);
});
