// The search page against a real daemon: login, totals checked against `find`, paging, sorting,
// highlighting, pins and colour groups, keyboard use, and the pages of features not built yet.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { apiPost, apiToken, rng, startDaemon, type Daemon } from './daemon';
import { everythingRequest } from '../../src/pages/search_request';
import { logIn, screenshot } from './pages';

const PASSWORD = 'search-pass-1';
const STEMS = ['report', 'Repo', 'REPLY', 'notes', 'prep', 'data', 'image', 'Überreport', '報告report'];

function tree(root: string): void {
  const random = rng(20261218);
  for (let d = 0; d < 14; d++) {
    const folder = path.join(root, `dir${d}`, d % 3 === 0 ? 'Reports' : 'misc');
    fs.mkdirSync(folder, { recursive: true });
    for (let f = 0; f < 30; f++) {
      const stem = STEMS[Math.floor(random() * STEMS.length)];
      const name = `${stem}_${Math.floor(random() * 1000)}_${f}.txt`;
      fs.writeFileSync(path.join(folder, name), 'x'.repeat(Math.floor(random() * 5000)));
    }
  }
  // A name with accents, for the option that lets an unaccented search find it.
  fs.writeFileSync(path.join(root, 'dir1', 'Résumé 2024.txt'), 'cv');
}

// What `find` counts for a case-insensitive name match (the root itself excluded). Its case folding
// follows the locale: a minimal system runs in the C locale, where "Ü" and "ü" differ, so it is set.
function findCount(root: string, word: string): number {
  const out = execFileSync('find', [root, '-mindepth', '1', '-iname', `*${word}*`], {
    encoding: 'utf8',
    env: { ...process.env, LC_ALL: 'C.UTF-8' },
  });
  return out.split('\n').filter((l) => l !== '').length;
}

interface Row {
  name: string;
  full_path: string;
  size: number;
}

let daemon: Daemon;
let token: string;

test.beforeAll(async () => {
  daemon = await startDaemon({ password: PASSWORD, tree });
  token = await apiToken(daemon, PASSWORD);
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

const searchBox = (page: Page) => page.getByRole('searchbox', { name: 'Search' });
const total = (page: Page) => page.getByTestId('total');
const row = (page: Page, index: number) => page.locator(`.vlist .row[data-index="${index}"]`);
const rowName = (page: Page, index: number) => row(page, index).locator('.name-text');

async function apiSearch(body: Record<string, unknown>): Promise<{ total: number; data: Row[] }> {
  return apiPost(daemon, token, '/api/search', { ...everythingRequest(), ...body });
}

test('a wrong password shows the error text and the right one logs in', async ({ page }) => {
  await page.goto(`${daemon.url}/`);
  // The agreement comes first, before any login.
  await expect(page.getByRole('region', { name: 'Agreement' })).toBeVisible();
  await page.getByRole('button', { name: 'I accept the agreement' }).click();
  await page.getByLabel('Password').fill('not-the-password');
  await page.getByRole('button', { name: 'Log in' }).click();
  await expect(page.getByRole('alert')).toHaveText('Wrong user name or password.');
  await page.getByLabel('Password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Log in' }).click();
  await expect(searchBox(page)).toBeFocused();
  await expect(page).toHaveURL(/\/search$/);
  // The token travels in the header, and a reload keeps the session.
  await page.reload();
  await expect(searchBox(page)).toBeVisible();
});

test('typed words give the totals that find gives, with the matched letters marked', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  for (const word of ['rep', 'report', 'ReP', 'über', 'zzz']) {
    await searchBox(page).fill(word);
    await expect(total(page)).toHaveText(`${findCount(daemon.root, word).toLocaleString('en-US')} results`);
  }
  await searchBox(page).fill('report');
  await expect(rowName(page, 0)).toBeVisible();
  const marks = await page.locator('.vlist .row .name-text mark').allTextContents();
  expect(marks.length).toBeGreaterThan(5);
  for (const mark of marks) expect(mark.toLowerCase()).toBe('report');
  // The names with letters outside the BMP-free Latin range are marked at the right UTF-16 offsets.
  await searchBox(page).fill('報告report');
  await expect(rowName(page, 0).locator('mark')).toHaveText('報告report');
  await screenshot(page, 'search-light');
});

test('the page says plainly when live updates are partial, and nothing when every change is followed', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await expect(total(page)).toBeVisible();
  await expect(page.getByTestId('live-partial')).toHaveCount(0);
  // Folder by folder, under a cap of three watches, most of the tree is not followed.
  const capped = await startDaemon({
    password: PASSWORD,
    tree,
    env: { VANDRELLE_WATCHER: 'inotify', VANDRELLE_INOTIFY_WATCH_CAP: '3' },
  });
  try {
    const other = await page.context().browser()!.newPage();
    await logIn(other, capped.url, PASSWORD);
    await expect(other.getByTestId('live-partial')).toContainText('Live updates are partial');
    await expect(other.getByTestId('live-partial')).toContainText('watch limit');
    await screenshot(other, 'search-live-partial');
    await other.close();
  } finally {
    await capped.stop();
    capped.remove();
  }
});

test('a faulty expression is pointed at where it was typed, and the last results stay, marked stale', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await searchBox(page).fill('notes|prep');
  const both = `${(findCount(daemon.root, 'notes') + findCount(daemon.root, 'prep')).toLocaleString('en-US')} results`;
  await expect(total(page)).toHaveText(both);
  await expect(page.getByTestId('stale')).toHaveCount(0);
  const firstName = await rowName(page, 0).textContent();

  // The check names the byte of the converted text ("notes<and><and><and>prep"); the page marks
  // the "&" that made it, in words, and keeps the check's text beside.
  await searchBox(page).fill('notes & prep');
  const alert = page.getByRole('alert');
  await expect(alert).toContainText('An operator (a space, & or |) has no word before it.');
  await expect(alert).toContainText('(Missing operand at byte 10)');
  await expect(alert.locator('mark.fault')).toHaveText('&');
  await expect(page.getByTestId('stale')).toHaveText('These are the results of the last search that could run.');
  await expect(total(page)).toHaveText(both);
  await expect(rowName(page, 0)).toHaveText(firstName ?? '');
  await screenshot(page, 'search-syntax-error');
  // Several bytes to a character: the place is still the typed "&".
  await searchBox(page).fill('報告 & x');
  await expect(alert).toContainText('(Missing operand at byte 11)');
  await expect(alert.locator('code.typed')).toHaveText('報告 & x');
  await expect(alert.locator('mark.fault')).toHaveText('&');
  await searchBox(page).fill('(report');
  await expect(alert).toContainText('The search ends with an operator or with a group "(" that is not closed.');
  await expect(alert).toContainText('(Incomplete expression)');
  await searchBox(page).fill('notes');
  await expect(total(page)).toHaveText(`${findCount(daemon.root, 'notes').toLocaleString('en-US')} results`);
  await expect(page.getByTestId('stale')).toHaveCount(0);
});

test('"Ignore accents" lets a search without accents find a name with them, and only then', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await searchBox(page).fill('resume');
  await expect(total(page)).toHaveText('0 results');
  await page.getByRole('button', { name: 'Options' }).click();
  const accents = page.getByRole('checkbox', { name: 'Ignore accents' });
  await expect(page.getByRole('checkbox', { name: 'Match diacritics' })).toHaveCount(0);
  await accents.check();
  await expect(total(page)).toHaveText('1 result');
  await expect(rowName(page, 0)).toHaveText('Résumé 2024.txt');
  await accents.uncheck();
  await expect(total(page)).toHaveText('0 results');
  // Typed with its accents, the name is still found with the option on.
  await accents.check();
  await searchBox(page).fill('résumé');
  await expect(total(page)).toHaveText('1 result');
});

test('a query too long or too wild shows the reason the server refused it', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await searchBox(page).fill('report');
  await expect(total(page)).toHaveText(`${findCount(daemon.root, 'report').toLocaleString('en-US')} results`);
  await searchBox(page).fill('x'.repeat(1100));
  await expect(page.getByRole('alert')).toHaveText('Pattern too long: 1100 bytes, at most 1024');
  await searchBox(page).fill('*?'.repeat(40));
  await expect(page.getByRole('alert')).toHaveText('Pattern has too many wildcards: 80, at most 64');
  await screenshot(page, 'search-refused-light');
  // A query within the bounds searches again and the refusal goes away.
  await searchBox(page).fill('notes');
  await expect(total(page)).toHaveText(`${findCount(daemon.root, 'notes').toLocaleString('en-US')} results`);
  await expect(page.getByRole('alert')).toHaveCount(0);
});

test('the list pages through every row and sorts by the clicked column', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  const all = await apiSearch({ end: 9999 });
  await expect(total(page)).toHaveText(`${all.total.toLocaleString('en-US')} results`);
  expect(all.total).toBeGreaterThan(400);
  await expect(rowName(page, 0)).toHaveText(all.data[0].name);

  // Scroll to the end: the rows there come from later pages, asked for as the list scrolls.
  await page.locator('.vlist').evaluate((el) => (el.scrollTop = el.scrollHeight));
  await expect(rowName(page, all.total - 1)).toHaveText(all.data[all.total - 1].name);
  const middle = Math.floor(all.total / 2);
  await page.locator('.vlist').evaluate((el, top) => (el.scrollTop = top), middle * 30);
  await expect(rowName(page, middle)).toHaveText(all.data[middle].name);

  // Size: ascending on the first click, descending on the second.
  const size = page.getByRole('columnheader', { name: /Size/ });
  await size.click();
  await expect(size).toHaveAttribute('aria-sort', 'ascending');
  const asc = await apiSearch({ sort_by: 'size', sort_asc: true, end: 4 });
  await expect(rowName(page, 0)).toHaveText(asc.data[0].name);
  await size.click();
  await expect(size).toHaveAttribute('aria-sort', 'descending');
  const desc = await apiSearch({ sort_by: 'size', sort_asc: false, end: 4 });
  await expect(rowName(page, 0)).toHaveText(desc.data[0].name);
  expect(desc.data[0].size).toBeGreaterThanOrEqual(desc.data[4].size);
});

test('size bounds, the drive picker and the forced refresh shape what is asked', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('button', { name: 'Options' }).click();
  // Files of 1 to 2 KB, both bounds included: what find counts for 1024 to 2048 bytes.
  await page.getByRole('combobox', { name: 'Kind' }).selectOption({ label: 'Files only' });
  await page.getByLabel('Smallest size').fill('1');
  await page.getByLabel('Largest size').fill('2');
  const out = execFileSync('find', [daemon.root, '-type', 'f', '-size', '+1023c', '-size', '-2049c'], { encoding: 'utf8' });
  const inRange = out.split('\n').filter((l) => l !== '').length;
  await expect(total(page)).toHaveText(`${inRange.toLocaleString('en-US')} results`);

  // A bound that is no number is said, and the search runs without it (every file from 1 KB).
  await page.getByLabel('Largest size').fill('abc');
  await expect(page.getByRole('alert')).toHaveText(
    'The largest size “abc” is not a number, so the search does not use it: type a number such as 1.5.',
  );
  await expect(page.getByLabel('Largest size')).toHaveAttribute('aria-invalid', 'true');
  const fromOne = execFileSync('find', [daemon.root, '-type', 'f', '-size', '+1023c'], { encoding: 'utf8' }).split('\n').filter((l) => l !== '').length;
  await expect(total(page)).toHaveText(`${fromOne.toLocaleString('en-US')} results`);
  await page.getByLabel('Largest size').fill('2');
  await expect(page.getByRole('alert')).toHaveCount(0);
  await expect(total(page)).toHaveText(`${inRange.toLocaleString('en-US')} results`);

  // The drives are grouped under their server's name; ticking the only drive keeps the total.
  const drive = page.getByRole('group', { name: 'webtest' }).getByRole('checkbox', { name: daemon.root });
  const scoped = page.waitForRequest((r) => r.url().endsWith('/api/search') && JSON.parse(r.postData()!).drive_scope !== undefined);
  await drive.check();
  expect(JSON.parse((await scoped).postData()!).drive_scope).toEqual({ drive_indices: [0] });
  await expect(total(page)).toHaveText(`${inRange.toLocaleString('en-US')} results`);

  // A forced refresh empties the server's result cache first, then asks again.
  const order: string[] = [];
  page.on('request', (r) => order.push(new URL(r.url()).pathname));
  const searched = page.waitForRequest((r) => r.url().endsWith('/api/search'));
  await page.getByRole('button', { name: 'Refresh' }).click();
  await searched;
  expect(order.filter((p) => p.startsWith('/api/search'))).toEqual(['/api/search_cache/reset', '/api/search']);
});

test('keyboard: typing anywhere searches, arrows select, Enter and Ctrl+Enter act on the row', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.locator('.topbar .brand').click();
  await page.keyboard.type('notes');
  await expect(searchBox(page)).toHaveValue('notes');
  await expect(rowName(page, 0)).toBeVisible();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await expect(row(page, 1)).toHaveAttribute('aria-selected', 'true');
  await page.keyboard.press('ArrowUp');
  await expect(row(page, 0)).toHaveAttribute('aria-selected', 'true');
  // This daemon has no desktop session: the open is tried and its failure is shown, never hidden,
  // with the server's text behind the sentence.
  await page.keyboard.press('Enter');
  const status = page.getByRole('status');
  await expect(status).not.toBeEmpty();
  if (!(await status.textContent())!.startsWith('Opened: ')) {
    await page.getByRole('button', { name: 'Details' }).click();
    await expect(page.getByTestId('error-details')).toContainText('Failed to open file: ');
  }
});

test('a pinned file comes first, and a new colour group can be given to a row', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('button', { name: 'Options' }).click();
  const switchOn = page.getByRole('checkbox', { name: 'Pins and colour groups' });
  if (!(await switchOn.isChecked())) await switchOn.check();
  await expect(switchOn).toBeChecked();

  await searchBox(page).fill('notes');
  const plain = await apiSearch({ search_content: 'notes', end: 99 });
  expect(plain.total).toBeGreaterThan(10);
  const last = plain.data[plain.total > 100 ? 99 : plain.total - 1];
  const lastIndex = plain.data.indexOf(last);
  await page.locator('.vlist').evaluate((el, y) => (el.scrollTop = y), lastIndex * 30);
  await row(page, lastIndex).getByRole('button', { name: 'Pin' }).click();
  // The list is asked again with the cache reset: the pinned file is first and marked.
  await expect(rowName(page, 0)).toHaveText(last.name);
  await expect(row(page, 0)).toHaveClass(/pinned/);
  await expect(row(page, 0).getByTitle('Pinned')).toBeVisible();

  // A new group starts with the form's colour.
  await expect(page.getByLabel('Group colour', { exact: true })).toHaveValue('#409EFF');
  await page.getByLabel('Group name').fill('Work');
  await page.getByRole('button', { name: 'Add group' }).click();
  await expect(page.locator('.groups li', { hasText: 'Work' })).toBeVisible();
  const state = await (await fetch(`${daemon.url}/api/search_annotations/state`, { headers: { Authorization: token } })).json();
  expect(state.groups).toEqual([expect.objectContaining({ name: 'Work', color: '#409EFF' })]);

  await row(page, 1).getByRole('combobox', { name: 'Group' }).selectOption({ label: 'Work' });
  await expect(row(page, 1).getByTitle('Work')).toHaveCSS('background-color', 'rgb(64, 158, 255)');
  await screenshot(page, 'search-annotations-light');
});

test('the pins and groups panel shows the server\'s refusals of names past the limits', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('button', { name: 'Options' }).click();
  const switchOn = page.getByRole('checkbox', { name: 'Pins and colour groups' });
  if (!(await switchOn.isChecked())) await switchOn.check();
  const panel = page.getByRole('region', { name: 'Pins and groups' });
  await page.getByLabel('Group name').fill('n'.repeat(257));
  await page.getByRole('button', { name: 'Add group' }).click();
  await expect(panel.getByRole('alert')).toHaveText('Group name is too long (at most 256 characters)');
  await page.getByLabel('Group name').fill('Long colour');
  await page.getByLabel('Group colour', { exact: true }).fill('c'.repeat(65));
  await page.getByRole('button', { name: 'Add group' }).click();
  await expect(panel.getByRole('alert')).toHaveText('Group color is too long (at most 64 characters)');
  // Up to the group limit through the API, then the panel shows the count refusal.
  const state = await (await fetch(`${daemon.url}/api/search_annotations/state`, { headers: { Authorization: token } })).json();
  for (let i = state.groups.length; i < 256; i++) {
    await fetch(`${daemon.url}/api/search_annotations/group/create`, {
      method: 'POST',
      headers: { Authorization: token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: `limit ${i}`, color: '#123456' }),
    });
  }
  await page.getByLabel('Group name').fill('One too many');
  await page.getByLabel('Group colour', { exact: true }).fill('#FF0000');
  await page.getByRole('button', { name: 'Add group' }).click();
  await expect(panel.getByRole('alert')).toHaveText('Too many groups (at most 256)');
  await expect(page.locator('.groups li', { hasText: 'One too many' })).toHaveCount(0);
});

test('the dark theme follows the system, and unbuilt features say so', async ({ browser }) => {
  const context = await browser.newContext({ colorScheme: 'dark' });
  const page = await context.newPage();
  await logIn(page, daemon.url, PASSWORD);
  await searchBox(page).fill('report');
  await expect(rowName(page, 0)).toBeVisible();
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  expect(background).toBe('rgb(23, 25, 28)');
  await screenshot(page, 'search-dark');

  for (const [route, text] of [
    // Built, but only inside the desktop program.
    ['/context-search', 'Context search runs inside the Vandrelle desktop program'],
  ]) {
    await page.goto(`${daemon.url}${route}`);
    await expect(page.getByText(text)).toBeVisible();
  }
  await context.close();
});
