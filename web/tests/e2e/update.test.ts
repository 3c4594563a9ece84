// The settings page's update panel against a real daemon and a stand-in update service (python3's
// HTTPS server on 127.0.0.1 with the build's test certificate) that publishes version 2.38.0,
// signed with a key made here. The install root is the daemon's launch folder holding a copy of
// the program as "Vandrelle"; the package holds the same program with bytes appended, so the
// checksum tells which one is installed. The page checks, downloads, applies, and waits for the
// restarted daemon.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { binary, startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'update-pass-1';
const PACKAGE = 'Vandrelle-desktop-linux-x86_64.zip';

let daemon: Daemon;
let standIn: ChildProcess;
let service: string;
let newProgram: Buffer;

const sha256 = (bytes: Buffer) => crypto.createHash('sha256').update(bytes).digest('hex');

function pki(): string {
  const dir = process.env.VANDRELLE_UPDATE_TEST_PKI;
  if (!dir) throw new Error('VANDRELLE_UPDATE_TEST_PKI must name the build’s update test certificates');
  return dir;
}

// A ZIP of the given files (name -> bytes, executable), made by python3's zipfile. Stored, not
// deflated: the package holds the whole program (over 600 MB in a sanitizer build), and deflating
// it alone took a fifth of the set-up's budget on a loaded machine, and inflating it again the
// daemon's apply.
function zip(target: string, files: Record<string, Buffer>): void {
  const staging = fs.mkdtempSync(path.join(os.tmpdir(), 'vandrelle-web-zip-'));
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(staging, name), bytes, { mode: 0o755 });
  execFileSync('/usr/bin/python3', [
    '-c',
    'import os, sys, zipfile\n' +
      'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:\n' +
      '  for n in sorted(os.listdir(sys.argv[2])): z.write(os.path.join(sys.argv[2], n), n)\n',
    target,
    staging,
  ]);
  fs.rmSync(staging, { recursive: true, force: true });
}

async function startStandIn(root: string): Promise<number> {
  standIn = spawn('/usr/bin/python3', [
    path.resolve('../core/com/update/tests/update_stand_in.py'),
    root,
    path.join(pki(), 'server.crt'),
    path.join(pki(), 'server.key'),
  ]);
  return new Promise((resolve, reject) => {
    standIn.stdout!.once('data', (chunk: Buffer) => resolve(Number(chunk.toString().trim())));
    standIn.once('error', reject);
  });
}

test.beforeAll(async () => {
  const keys = crypto.generateKeyPairSync('ed25519');
  const publicRaw = (keys.publicKey.export({ format: 'der', type: 'spki' }) as Buffer).subarray(-32);
  service = fs.mkdtempSync(path.join(os.tmpdir(), 'vandrelle-web-service-'));
  fs.mkdirSync(path.join(service, 'download'));
  newProgram = Buffer.concat([fs.readFileSync(binary()), Buffer.from('\nnew version 2.38.0\n')]);
  zip(path.join(service, 'download', PACKAGE), { Vandrelle: newProgram });
  const manifest = JSON.stringify({ version: '2.38.0', sha256: { [PACKAGE]: sha256(fs.readFileSync(path.join(service, 'download', PACKAGE))) } });
  fs.writeFileSync(path.join(service, 'vandrelle_version.json'), manifest);
  fs.writeFileSync(path.join(service, 'vandrelle_version.json.sig'), crypto.sign(null, Buffer.from(manifest), keys.privateKey).toString('base64'));
  const port = await startStandIn(service);

  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => fs.mkdirSync(path.join(root, 'docs')),
    env: { VANDRELLE_UPDATE_TEST_ORIGIN: `https://127.0.0.1:${port}`, VANDRELLE_EMBEDDED_DESKTOP: '1', VANDRELLE_PACKAGE_FLAVOR: null },
  });
  // The installed program, and the maker's key as the installation pins it (root-owned, 0644).
  fs.copyFileSync(binary(), path.join(daemon.dir, 'Vandrelle'));
  fs.chmodSync(path.join(daemon.dir, 'Vandrelle'), 0o755);
  fs.writeFileSync(path.join(daemon.dir, 'config', 'update_signing_key'), publicRaw.toString('base64') + '\n', { mode: 0o644 });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
  standIn?.kill();
  if (service) fs.rmSync(service, { recursive: true, force: true });
});

test('the update panel checks, downloads, applies and reconnects', async ({ page }) => {
  test.setTimeout(300_000);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const panel = page.getByRole('region', { name: 'Update' });
  await expect(panel.getByTestId('update-local')).toHaveText('2.37.1');
  await expect(panel.getByTestId('update-remote')).toHaveText('2.38.0');
  await expect(panel.getByTestId('update-available')).toHaveText('Yes');
  await expect(panel.getByTestId('update-package')).toHaveText(PACKAGE);

  // The browser's copy is the signed package itself, fetched with the token in a header (no link
  // carries it in its address).
  const [saved] = await Promise.all([
    page.waitForEvent('download', { timeout: 60_000 }),
    panel.getByRole('button', { name: 'Download package to browser' }).click(),
  ]);
  expect(saved.suggestedFilename()).toBe(PACKAGE);
  expect(sha256(fs.readFileSync(await saved.path()))).toBe(sha256(fs.readFileSync(path.join(service, 'download', PACKAGE))));
  await expect(page.locator('a[href*="Authorization="]')).toHaveCount(0);

  await panel.getByRole('button', { name: 'Download update' }).click();
  // The package holds the whole program (180 MB with its debugging data): downloading, hashing and
  // unpacking it takes a while on a busy machine.
  await expect(panel.getByRole('status')).toHaveText('Version 2.38.0 is downloaded and its signature checked.', {
    timeout: 120_000,
  });
  const folder = path.join(daemon.dir, '.update', '2.38.0');
  expect(sha256(fs.readFileSync(path.join(folder, 'staging', 'Vandrelle')))).toBe(sha256(newProgram));
  await screenshot(page, 'update-downloaded');

  const oldProgram = sha256(fs.readFileSync(path.join(daemon.dir, 'Vandrelle')));
  await panel.getByRole('button', { name: 'Apply version 2.38.0 and restart' }).click();
  await expect(panel.getByRole('status')).toHaveText(/^The server is back/, { timeout: 120_000 });
  expect(sha256(fs.readFileSync(path.join(daemon.dir, 'Vandrelle')))).toBe(sha256(newProgram));
  expect(oldProgram).not.toBe(sha256(newProgram));
  // The restarted daemon serves, so the old program's backup is gone.
  await expect.poll(() => fs.existsSync(path.join(folder, 'backup')), { timeout: 30_000 }).toBe(false);
  expect(fs.existsSync(path.join(folder, 'staging'))).toBe(false);
  await screenshot(page, 'update-applied');
});

test('a manifest signed by another key is refused and nothing is staged', async ({ page }) => {
  const other = crypto.generateKeyPairSync('ed25519');
  const manifest = fs.readFileSync(path.join(service, 'vandrelle_version.json'));
  fs.writeFileSync(path.join(service, 'vandrelle_version.json.sig'), crypto.sign(null, manifest, other.privateKey).toString('base64'));
  fs.rmSync(path.join(daemon.dir, '.update'), { recursive: true, force: true });
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const panel = page.getByRole('region', { name: 'Update' });
  await expect(panel.getByTestId('update-error')).toHaveText('vandrelle_version.json signature does not verify');
  await expect(panel.getByTestId('update-available')).toHaveText('No');
  await expect(panel.getByRole('button', { name: 'Download update' })).toBeDisabled();
  expect(fs.existsSync(path.join(daemon.dir, '.update', '2.38.0'))).toBe(false);
});
