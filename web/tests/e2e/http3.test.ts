// The web interface over HTTP/3: Chromium forced onto QUIC for the daemon's HTTPS origin, trusting
// the daemon's generated certificate by its key, loads the page, logs in and searches, and every
// request of the page went over HTTP/3.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { chromium, expect, test, type Browser } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn } from './pages';

const PASSWORD = 'quic-pass-1';

let daemon: Daemon;
let browser: Browser;
let origin: string;

test.beforeAll(async () => {
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => fs.writeFileSync(path.join(root, 'quic_note.txt'), 'over quic'),
  });
  const config = JSON.parse(fs.readFileSync(path.join(daemon.dir, 'config', 'config.json'), 'utf8'));
  origin = `127.0.0.1:${config.port_https}`;
  const pem = fs.readFileSync(path.join(daemon.dir, 'certs', 'crt.crt'), 'utf8');
  const spki = new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  const pin = crypto.createHash('sha256').update(spki).digest('base64');
  // A browser of its own: the shared launch options turn QUIC off for every other suite.
  browser = await chromium.launch({
    executablePath: process.env.VANDRELLE_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--origin-to-force-quic-on=${origin}`,
      `--ignore-certificate-errors-spki-list=${pin}`,
    ],
  });
});

test.afterAll(async () => {
  await browser?.close();
  await daemon?.stop();
  daemon?.remove();
});

test('the page loads, logs in and searches over HTTP/3', async () => {
  const page = await browser.newPage();
  await logIn(page, `https://${origin}`, PASSWORD);
  await page.getByRole('searchbox', { name: 'Search' }).fill('quic_note');
  await expect(page.getByText('quic_note.txt').first()).toBeVisible();
  // The navigation and every fetch of the page, the login and the search among them, went over
  // HTTP/3 (a fall-back to TCP would show "h2" or "http/1.1").
  const entries = await page.evaluate(() =>
    [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')].map(
      (e) => `${new URL(e.name).pathname} ${(e as PerformanceResourceTiming).nextHopProtocol}`,
    ),
  );
  expect(entries).toContain('/api/login h3');
  expect(entries).toContain('/api/search h3');
  // A fetch the page aborted (an older search the next keystroke replaced) has no protocol.
  expect(entries.filter((entry) => !entry.endsWith(' h3') && !entry.endsWith(' '))).toEqual([]);
});
