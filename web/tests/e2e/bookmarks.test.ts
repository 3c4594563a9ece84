// Browser bookmarks against a real daemon: a fixture home with a Chrome profile (a JSON store) and a
// Firefox profile (a places.sqlite written with the sqlite3 program) is searched from the page with
// highlights and a site icon from a loopback stand-in; a hit opens in a recording "google-chrome"
// started for a stand-in desktop user; the sources view lists both profiles; a second daemon,
// logged in to and mounted as a peer, adds its bookmarks under its name until it is stopped, and
// then the page names it among the failed servers.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { apiPost, apiToken, loginRemote, startDaemon, USER, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'bookmarks-pass-1';
const DESKTOP_USER = 'vandrelle-bmw';
const PNG = Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex');

let daemon: Daemon;
let peer: Daemon | undefined;
let site: http.Server;
let siteOrigin = '';
let fixture = '';
const asked: string[] = [];

function makeHome(home: string): void {
  const chrome = path.join(home, '.config/google-chrome');
  fs.mkdirSync(path.join(chrome, 'Default'), { recursive: true });
  fs.writeFileSync(path.join(chrome, 'Local State'), JSON.stringify({ profile: { info_cache: { Default: { name: 'Me' } } } }));
  fs.writeFileSync(
    path.join(chrome, 'Default/Bookmarks'),
    JSON.stringify({
      roots: {
        bookmark_bar: {
          type: 'folder',
          name: 'Bookmarks bar',
          children: [
            { type: 'url', name: 'Daily News', url: `${siteOrigin}/news`, date_added: '13300000000000000' },
            { type: 'url', name: 'Tracker', url: 'https://tracker.example/issues' },
          ],
        },
      },
    }),
  );
  const firefox = path.join(home, '.mozilla/firefox');
  fs.mkdirSync(path.join(firefox, 'abc.main'), { recursive: true });
  fs.writeFileSync(path.join(firefox, 'profiles.ini'), '[Profile0]\nName=main\nIsRelative=1\nPath=abc.main\nDefault=1\n');
  execFileSync('sqlite3', [
    path.join(firefox, 'abc.main/places.sqlite'),
    `CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT, title TEXT, last_visit_date INTEGER, frecency INTEGER);
     CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER, parent INTEGER, title TEXT, dateAdded INTEGER, guid TEXT);
     INSERT INTO moz_bookmarks (id, type, parent, title, guid) VALUES (1, 2, 0, '', 'root________'), (3, 2, 1, 'toolbar', 'toolbar_____');
     INSERT INTO moz_places VALUES (1, 'https://weather.example/today', NULL, NULL, 5);
     INSERT INTO moz_bookmarks (type, fk, parent, title, dateAdded, guid) VALUES (1, 1, 3, 'Weather news', 1690000000000000, 'b1');`,
  ]);
}

test.beforeAll(async () => {
  test.setTimeout(120_000);
  site = http.createServer((req, res) => {
    asked.push(req.url ?? '');
    if (req.url === '/favicon.ico') {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(PNG);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise<void>((resolve) => site.listen(0, '127.0.0.1', resolve));
  siteOrigin = `http://127.0.0.1:${(site.address() as { port: number }).port}`;

  fixture = fs.mkdtempSync(path.join(os.tmpdir(), 'vandrelle-web-bookmarks-'));
  fs.chmodSync(fixture, 0o755);
  const home = path.join(fixture, 'home');
  makeHome(home);
  // The stand-in desktop user owns nothing; it may enter the fixture and write the browser's log.
  execFileSync('sh', ['-c', `id ${DESKTOP_USER} >/dev/null 2>&1 && usermod -d '${home}' ${DESKTOP_USER} || useradd -M -d '${home}' -s /usr/sbin/nologin ${DESKTOP_USER}`]);
  const bin = path.join(fixture, 'bin');
  fs.mkdirSync(bin);
  fs.mkdirSync(path.join(fixture, 'log'), { mode: 0o777 });
  fs.chmodSync(path.join(fixture, 'log'), 0o777);
  fs.writeFileSync(path.join(bin, 'google-chrome'), `#!/bin/sh\nfor a in "$@"; do echo "$a"; done >> '${path.join(fixture, 'log/browser.log')}'\n`, {
    mode: 0o755,
  });
  const uid = execFileSync('id', ['-u', DESKTOP_USER]).toString().trim();
  const gid = execFileSync('id', ['-g', DESKTOP_USER]).toString().trim();
  daemon = await startDaemon({
    password: PASSWORD,
    tree: () => {},
    serverName: 'bookmark-host',
    env: {
      HOME: home,
      SUDO_UID: uid,
      SUDO_GID: gid,
      SUDO_USER: DESKTOP_USER,
      XDG_RUNTIME_DIR: null,
      PKEXEC_UID: null,
      PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    },
  });
});

// Resumes a peer stopped with SIGSTOP, so that stopping it for good can end it.
function resume(d: Daemon): void {
  for (const pid of d.pids()) {
    try {
      process.kill(pid, 'SIGCONT');
    } catch {
      // already gone
    }
  }
}

test.afterAll(async () => {
  if (peer) {
    resume(peer);
    await peer.stop();
    peer.remove();
  }
  await daemon?.stop();
  daemon?.remove();
  site?.close();
  if (fixture) fs.rmSync(fixture, { recursive: true, force: true });
});

test('a search shows highlighted hits with their site icon and opens one in its browser', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/bookmarks`);
  await page.getByRole('searchbox', { name: 'Find bookmarks' }).fill('news');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await expect(page.getByTestId('bookmark-total')).toHaveText('1–2 of 2 bookmarks');
  const hit = page.getByRole('listitem', { name: 'Daily News' });
  await expect(hit.getByLabel('Title').locator('mark')).toHaveText('News');
  await expect(hit.getByTestId('favicon')).toBeVisible();
  const weather = page.getByRole('listitem', { name: 'Weather news' });
  await expect(weather).toContainText('Firefox · main');
  expect(asked.filter((p) => p === '/favicon.ico')).toHaveLength(1);
  await screenshot(page, 'bookmarks-search');

  await hit.getByRole('button', { name: 'Open in its browser' }).click();
  await expect(page.getByRole('status').filter({ hasText: 'Opened Daily News' })).toBeVisible();
  const log = path.join(fixture, 'log/browser.log');
  await expect.poll(() => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : ''), { timeout: 15_000 }).toBe(
    `--profile-directory=Default\n${siteOrigin}/news\n`,
  );
});

test('the list follows the search field as it is typed, as the other searches do', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/bookmarks`);
  const box = page.getByRole('searchbox', { name: 'Find bookmarks' });
  await box.pressSequentially('news', { delay: 30 });
  await expect(page.getByTestId('bookmark-total')).toHaveText('1–2 of 2 bookmarks');
  await box.fill('weather');
  await expect(page.getByTestId('bookmark-total')).toHaveText('1–1 of 1 bookmarks');
  await expect(page.getByRole('listitem', { name: 'Weather news' })).toBeVisible();
  // The accents option reads as on the name search, the right way round.
  await expect(page.getByRole('checkbox', { name: 'Ignore accents' })).toBeVisible();
  await box.fill('');
  await expect(page.getByTestId('bookmark-total')).toHaveCount(0);
  // A faulty expression is pointed at as on the name search, and nothing is asked.
  await box.fill('news & x');
  await expect(page.getByRole('alert').locator('mark.fault')).toHaveText('&');
});

test('a query that does not compile is reported; the sources view lists every profile', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/bookmarks`);
  await page.getByLabel('Match', { exact: true }).selectOption('regex');
  await page.getByRole('searchbox', { name: 'Find bookmarks' }).fill('(news');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await expect(page.getByRole('alert')).toContainText('The pattern does not compile: ');

  await page.getByRole('tab', { name: 'Sources' }).click();
  await expect(page.getByRole('row', { name: 'Chrome Me' })).toContainText('native');
  await expect(page.getByRole('row', { name: 'Firefox main' })).toContainText('.mozilla/firefox/abc.main');
  await screenshot(page, 'bookmarks-sources');
});

test('a peer adds its bookmarks under its name and, once stopped, is named with its error', async ({ page }) => {
  test.setTimeout(180_000);
  const peerHome = path.join(fixture, 'peer-home');
  const chrome = path.join(peerHome, '.config/google-chrome');
  fs.mkdirSync(path.join(chrome, 'Default'), { recursive: true });
  fs.writeFileSync(path.join(chrome, 'Local State'), JSON.stringify({ profile: { info_cache: { Default: { name: 'Away' } } } }));
  fs.writeFileSync(
    path.join(chrome, 'Default/Bookmarks'),
    JSON.stringify({
      roots: {
        bookmark_bar: {
          type: 'folder',
          name: 'Bookmarks bar',
          children: [{ type: 'url', name: 'Harbour timetable', url: 'https://harbour.example/times', date_added: '13300000000000000' }],
        },
      },
    }),
  );
  peer = await startDaemon({
    password: PASSWORD,
    tree: () => {},
    serverName: 'bookmark-peer',
    env: { HOME: peerHome, SUDO_UID: null, SUDO_GID: null, SUDO_USER: null, PKEXEC_UID: null, XDG_RUNTIME_DIR: null },
  });
  // The peers a search asks are the servers logged in to whose drives are mounted here. Without a
  // watch on the peer, a stopped peer stays mounted and so stays asked.
  const peerTls = JSON.parse(fs.readFileSync(path.join(peer.dir, 'config', 'config.json'), 'utf8')).port_https as number;
  const token = await apiToken(daemon, PASSWORD);
  await loginRemote(daemon, token, [
    { name: 'bookmark-peer', base_url: `https://127.0.0.1:${peerTls}`, protocol: 2, username: USER, password: PASSWORD },
  ]);
  const mounted = await apiPost<unknown>(daemon, token, '/api/mount', {
    server_names: [{ name: 'bookmark-peer', monitor: false, auto_mount: false }],
    call_back: { protocol: 1, base_url: daemon.url },
  });
  expect(JSON.stringify(mounted)).toContain('"status":"mounted"');

  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/bookmarks`);
  const box = page.getByRole('searchbox', { name: 'Find bookmarks' });
  const search = page.getByRole('button', { name: 'Search', exact: true });
  await box.fill('harbour');
  await search.click();
  await expect(page.getByTestId('bookmark-total')).toHaveText('1–1 of 1 bookmarks');
  const hit = page.getByRole('listitem', { name: 'Harbour timetable' });
  await expect(hit).toContainText('bookmark-peer · Chrome · Away');
  await expect(hit.getByLabel('Title').locator('mark')).toHaveText('Harbour');
  await expect(page.getByRole('alert')).toHaveCount(0);

  // A stopped peer still accepts connections but never answers: the search waits out the peer
  // limit (10 s), then answers with this server's share and the peer's error. The login keeper
  // drops a silent peer only after its own check has waited 3 s, so this search still asks it.
  for (const pid of peer.pids()) process.kill(pid, 'SIGSTOP');
  await search.click();
  await expect(page.getByRole('alert')).toHaveText('Server bookmark-peer: timeout — no response within 10000 ms', { timeout: 30_000 });
  await expect(page.getByTestId('bookmark-total')).toHaveText('No bookmark matches.');
  await expect(page.getByRole('listitem', { name: 'Harbour timetable' })).toHaveCount(0);
  await screenshot(page, 'bookmarks-peer-stopped');
});
