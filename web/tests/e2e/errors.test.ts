// Every refusal a new user met in server words, against real daemons (alpha, and beta logged in
// from it): each page shows one sentence that says what to do, and the technical text (the route,
// its status and the server's own words) behind a "Details" toggle beside it.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { apiPost, apiToken, loginRemote, startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'errors-pass-1';
let alpha: Daemon;
let beta: Daemon;

const RULES = {
  rules: [{ mode: 'wildcard', search_content: '*.txt', case_sensitive: false, search_by: 'name', sort_by: 'name', sort_asc: true, start: 0, end: 0, kind: 2 }],
  ext_handler_map: [{ ext: 'txt', handler: 'text_handler' }],
  ext_handler_profiles: [{ name: 'Default', ext_handler_map: [{ ext: 'txt', handler: 'text_handler' }] }],
};

test.beforeAll(async () => {
  test.setTimeout(120_000);
  alpha = await startDaemon({
    password: PASSWORD,
    serverName: 'alpha',
    // As root with no desktop user to act for, as a daemon started outside a desktop session is.
    env: { USER: null, LOGNAME: null, SUDO_USER: null, SUDO_UID: null, SUDO_GID: null, PKEXEC_UID: null, VANDRELLE_REAL_UID: null },
    tree: (root) => {
      fs.mkdirSync(path.join(root, 'docs'));
      fs.writeFileSync(path.join(root, 'docs', 'apache.txt'), 'The license and its terms.');
    },
  });
  beta = await startDaemon({ password: PASSWORD, serverName: 'beta', tree: (root) => fs.writeFileSync(path.join(root, 'b.txt'), 'b') });
  const token = await apiToken(alpha, PASSWORD);
  await apiPost(alpha, token, '/api/write_rules', RULES);
  const betaTls = JSON.parse(fs.readFileSync(path.join(beta.dir, 'config', 'config.json'), 'utf8')).port_https as number;
  await loginRemote(alpha, token, [{ name: 'beta', base_url: `https://127.0.0.1:${betaTls}`, protocol: 3, username: 'root', password: PASSWORD }]);
});

test.afterAll(async () => {
  await alpha?.stop();
  await beta?.stop();
  alpha?.remove();
  beta?.remove();
});

async function contentSearch(page: Page, text: string, mode: string) {
  await page.goto(`${alpha.url}/content-search`);
  const box = page.getByRole('search', { name: 'Content search' });
  await box.getByRole('searchbox', { name: 'Text to find' }).fill(text);
  await box.getByRole('combobox', { name: 'Match' }).selectOption(mode);
  await box.getByRole('button', { name: 'Search' }).click();
}

interface Case {
  label: string;
  act: (page: Page) => Promise<void>;
  sentence: string;
  // Parts of the technical text behind "Details".
  details: string[];
  // Only where the daemon runs as root (the desktop user it cannot find).
  asRoot?: boolean;
}

const REGEX = 'This regular expression is not valid: check its brackets, repeats and backslashes';
const NO_FILE = 'There is no file at this path on the server: give the full path of a file (it starts with /), or choose a file instead.';

const CASES: Case[] = [
  {
    label: 'a regex the name search cannot compile',
    act: async (page) => {
      await page.getByLabel('Match mode').selectOption('regex');
      await page.getByRole('searchbox', { name: 'Search' }).fill('notes(');
    },
    sentence: `${REGEX}, or switch the match mode to Wildcard.`,
    details: ['POST /api/search answered 400'],
  },
  {
    label: 'a regex the content search cannot compile',
    act: (page) => contentSearch(page, 'a(', 'regex'),
    sentence: `${REGEX}, or choose another match mode.`,
    details: ['POST /api/content_search answered 400', 'missing closing parenthesis'],
  },
  {
    label: 'an operator with nothing after it',
    act: (page) => contentSearch(page, 'license <and>', 'regular'),
    sentence: 'Put a word after <and>, or remove it: it joins two words.',
    details: ['POST /api/content_search answered 400', 'And missing right child'],
  },
  {
    label: 'a visual query path that does not exist',
    act: async (page) => {
      await page.goto(`${alpha.url}/visual-search`);
      await page.getByLabel('Query path').fill('/no/such/picture.png');
      await page.getByRole('form', { name: 'Visual search query' }).getByRole('button', { name: 'Search', exact: true }).click();
    },
    sentence: NO_FILE,
    details: ['POST /api/visual_search answered 400', 'Invalid query path'],
  },
  {
    label: 'an audio query path that does not exist',
    act: async (page) => {
      await page.goto(`${alpha.url}/audio-search`);
      await page.getByLabel('Query path').fill('/no/such/clip.ogg');
      await page.getByRole('button', { name: 'Search audio' }).click();
    },
    sentence: NO_FILE,
    details: ['POST /api/audio_search answered 400', 'Invalid query path'],
  },
  {
    label: "a missing folder of another server",
    act: async (page) => {
      await page.goto(`${alpha.url}/remote?server=beta&path=${encodeURIComponent('/no/such/folder')}`);
    },
    sentence: 'This folder does not exist on beta: check the path, or go up to a folder that exists.',
    details: ['POST /api/folder_preview answered 404', 'directory does not exist'],
  },
  {
    label: 'a server this one is not logged in to',
    act: async (page) => {
      await page.goto(`${alpha.url}/remote?server=gamma`);
    },
    sentence: 'This server is not logged in to gamma. Log in to it again under Settings › Remote servers.',
    details: ['POST /api/folder_preview answered 400', 'proxy key unregistered'],
  },
  {
    label: 'show in folder with no desktop user',
    act: async (page) => {
      await page.getByRole('searchbox', { name: 'Search' }).fill('apache');
      await page.getByRole('button', { name: 'Show in folder: apache.txt' }).click();
    },
    sentence:
      'The server cannot tell which desktop user to act for, so it cannot open or show files on a desktop. Log in to the desktop on that computer and try again.',
    details: ['GET /api/locate answered 500', 'Failed to show path in file manager: Unable to resolve real user'],
    asRoot: true,
  },
];

test('each refusal is one sentence that says what to do, with the server text behind Details', async ({ page }) => {
  test.setTimeout(240_000);
  await logIn(page, alpha.url, PASSWORD);
  // The content index has its one file before the content searches run.
  const token = await apiToken(alpha, PASSWORD);
  await expect
    .poll(async () => ((await (await fetch(`${alpha.url}/api/content_status`, { method: 'POST', headers: { Authorization: token } })).json()) as { searchable_files: number }).searchable_files, { timeout: 60_000 })
    .toBe(1);
  const shown: Record<string, string> = {};
  const expected: Record<string, string> = {};
  for (const c of CASES) {
    if (c.asRoot && process.getuid?.() !== 0) continue;
    await page.goto(`${alpha.url}/search`);
    await c.act(page);
    // The sentence is the line read out; what the server said is not in it.
    const line = page.locator('main').getByText(c.sentence, { exact: true });
    await expect(line, c.label).toBeVisible();
    shown[c.label] = (await line.textContent()) ?? '';
    expected[c.label] = c.sentence;
    const toggle = page.getByRole('button', { name: 'Details' });
    await expect(toggle, c.label).toHaveAttribute('aria-expanded', 'false');
    await toggle.click();
    await expect(toggle).toHaveAttribute('aria-expanded', 'true');
    for (const part of c.details) await expect(page.getByTestId('error-details'), c.label).toContainText(part);
    await screenshot(page, `error-${c.label.replace(/[^a-z]+/g, '-')}`);
  }
  expect(shown).toEqual(expected);
});
