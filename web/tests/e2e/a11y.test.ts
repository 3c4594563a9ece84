// Every page of the interface through axe-core's accessibility rules, in the light and the dark
// theme, at 1280x800 and at a phone's 390x844: no violation of serious or critical impact, and
// none of the rules every page must keep (one h1, one main landmark, a label that holds the
// visible text). The rules run inside the page against a real daemon, with what each page shows
// a user: results with highlights, a space map with its labels, duplicate groups, settings,
// messages. Then what the rules do not see: the skip link, where the focus goes after a page
// change, and a login that ends at an opened hit by the keyboard alone.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { apiPost, apiToken, startDaemon, type Daemon, USER } from './daemon';
import { RecorderDesk } from './desk';
import { logIn } from './pages';

const PASSWORD = 'a11y-pass-1';
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
let daemon: Daemon;
let desk: RecorderDesk;

const TEXT_RULES = {
  rules: [{ mode: 'wildcard', search_content: '*.txt', case_sensitive: false, search_by: 'name', sort_by: 'name', sort_asc: true, start: 0, end: 0, kind: 2 }],
  ext_handler_map: [{ ext: 'txt', handler: 'text_handler' }],
  ext_handler_profiles: [{ name: 'Default', ext_handler_map: [{ ext: 'txt', handler: 'text_handler' }] }],
};

// The pages as a user reaches them; the search pages with something typed, so rows are drawn.
const PAGES: { path: string; ready: (page: Page) => Promise<void> }[] = [
  { path: '/search', ready: async (p) => { await p.getByRole('searchbox', { name: 'Search' }).fill('notes'); await expect(p.getByTestId('total')).toHaveText('3 results'); } },
  { path: '/space-map', ready: async (p) => { await expect(p.locator('.treemap .tile-label').first()).toBeVisible(); } },
  {
    path: '/duplicates',
    ready: async (p) => {
      await p.getByRole('button', { name: 'Find duplicates' }).click();
      await expect(p.getByTestId('dup-summary')).toHaveText('1 group, 2 files');
    },
  },
  {
    path: '/content-search',
    ready: async (p) => {
      await p.getByRole('searchbox', { name: 'Text to find' }).fill('quarterly');
      await p.getByRole('search', { name: 'Content search' }).getByRole('button', { name: 'Search' }).click();
      await expect(p.getByTestId('snippet').first().locator('span')).toBeVisible();
    },
  },
  { path: '/audio-search', ready: async (p) => { await expect(p.getByTestId('empty-index')).toBeVisible(); } },
  { path: '/visual-search', ready: async (p) => { await expect(p.getByTestId('empty-index')).toBeVisible(); } },
  { path: '/quick-launcher', ready: async (p) => { await p.getByRole('searchbox', { name: 'Launch' }).fill('notes'); await expect(p.getByTestId('total')).toHaveText('3 results'); } },
  { path: '/launcher-panel', ready: async (p) => { await expect(p.getByText('No groups yet.')).toBeVisible(); } },
  { path: '/bookmarks', ready: async (p) => { await expect(p.getByRole('searchbox', { name: 'Find bookmarks' })).toBeVisible(); } },
  { path: '/chat', ready: async (p) => { await expect(p.getByText('No language model is configured yet.', { exact: false })).toBeVisible(); } },
  { path: '/settings', ready: async (p) => { await expect(p.getByLabel('Server name')).toHaveValue('webtest'); await expect(p.getByRole('region', { name: 'Visual index', exact: true })).toBeVisible(); } },
  { path: '/remote?server=nowhere', ready: async (p) => { await expect(p.getByRole('alert')).toBeVisible(); } },
  { path: '/context-search', ready: async (p) => { await expect(p.locator('.context-search')).toBeVisible(); } },
];

test.beforeAll(async () => {
  test.setTimeout(120_000);
  desk = new RecorderDesk();
  daemon = await startDaemon({
    password: PASSWORD,
    env: desk.env(),
    tree: (root) => {
      fs.chmodSync(path.dirname(root), 0o755);
      fs.chmodSync(root, 0o755);
      fs.mkdirSync(path.join(root, 'docs'));
      for (const name of ['notes one.txt', 'notes two.txt', 'notes-2024.md', 'report.pdf']) fs.writeFileSync(path.join(root, 'docs', name), name.repeat(40));
      // Two copies of one document, for a duplicate group; folders of some size, for the map.
      fs.mkdirSync(path.join(root, 'copies'));
      for (const name of ['quarterly a.txt', 'quarterly b.txt']) fs.writeFileSync(path.join(root, 'copies', name), 'The quarterly figures, in words.\n'.repeat(200));
      for (const folder of ['music', 'pictures', 'archive']) {
        fs.mkdirSync(path.join(root, folder));
        fs.writeFileSync(path.join(root, folder, `${folder}.bin`), Buffer.alloc(folder.length * 50_000, 7));
      }
    },
  });
  const token = await apiToken(daemon, PASSWORD);
  await apiPost(daemon, token, '/api/write_rules', TEXT_RULES);
  await expect
    .poll(async () => ((await (await fetch(`${daemon.url}/api/content_status`, { method: 'POST', headers: { Authorization: token } })).json()) as { searchable_files: number }).searchable_files, { timeout: 60_000 })
    .toBe(4);
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
  desk?.remove();
});

interface Violation {
  id: string;
  impact: string | null;
  help: string;
  nodes: { target: string[]; failureSummary?: string }[];
}

// Rules of lesser impact that every page keeps all the same.
const KEPT = new Set(['page-has-heading-one', 'landmark-one-main', 'label-content-name-mismatch', 'heading-order']);

async function violations(page: Page): Promise<string[]> {
  await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (c: Document, o: object) => Promise<{ violations: Violation[] }> } }).axe;
    // The label check is among the rules axe runs only when asked.
    const options = { resultTypes: ['violations'], rules: { 'label-content-name-mismatch': { enabled: true } } };
    return (await axe.run(document, options)).violations;
  });
  return found
    .filter((v) => v.impact === 'serious' || v.impact === 'critical' || KEPT.has(v.id))
    .map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

for (const scheme of ['light', 'dark'] as const) {
  for (const [width, height] of [[1280, 800], [390, 844]] as const) {
    test(`no page has a serious accessibility violation (${scheme}, ${width}x${height})`, async ({ page }) => {
      test.setTimeout(300_000);
      await page.setViewportSize({ width, height });
      await page.emulateMedia({ colorScheme: scheme });
      // The walk through every page raises no script error either.
      const scriptErrors: string[] = [];
      page.on('pageerror', (e) => scriptErrors.push(`${page.url()}: ${e.message}`));
      // The login page, before any login.
      await page.goto(`${daemon.url}/search`);
      const found: Record<string, string[]> = {};
      await expect(page.getByRole('heading', { name: 'Vandrelle', level: 1 })).toBeVisible();
      found['/login'] = await violations(page);
      await logIn(page, daemon.url, PASSWORD);
      for (const { path: at, ready } of PAGES) {
        await page.goto(`${daemon.url}${at}`);
        await ready(page);
        found[at] = await violations(page);
      }
      expect(found).toEqual(Object.fromEntries(Object.keys(found).map((k) => [k, []])));
      expect(scriptErrors).toEqual([]);
    });
  }
}

test('the skip link leads into the page, and a page change puts the focus on the new page', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/settings`);
  await expect(page.getByLabel('Server name')).toHaveValue('webtest');
  await page.locator('body').focus();
  await page.keyboard.press('Tab');
  const skip = page.getByRole('link', { name: 'Skip to the page' });
  await expect(skip).toBeFocused();
  await expect(skip).toBeInViewport();
  await page.keyboard.press('Enter');
  await expect(page.getByRole('heading', { name: 'Settings', level: 1 })).toBeFocused();

  // Followed from the navigation: the field of a search page, the heading of any other.
  const nav = page.getByRole('navigation', { name: 'Pages' });
  for (const [link, focused] of [
    ['Space map', page.getByRole('heading', { name: 'Space map', level: 1 })],
    ['Content search', page.getByRole('searchbox', { name: 'Text to find' })],
    ['Duplicates', page.getByRole('heading', { name: 'Duplicates', level: 1 })],
    ['Search', page.getByRole('searchbox', { name: 'Search' })],
  ] as const) {
    await nav.getByRole('link', { name: link, exact: true }).focus();
    await page.keyboard.press('Enter');
    await expect(focused, link).toBeFocused();
  }
});

// Keys pressed after the text typed: each press is counted; the hit must be open within five.
class Keys {
  count = 0;
  constructor(private readonly page: Page) {}
  async press(key: string) {
    this.count++;
    await this.page.keyboard.press(key);
  }
  async type(text: string) {
    await this.page.keyboard.type(text);
  }
}

test('from the login to an opened hit by the keyboard alone, within five presses after typing', async ({ browser }) => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const opened = (p: string) => `prog:recorder\narg:${p}\n`;
  let runs = 0;
  await page.goto(`${daemon.url}/search`);
  const keys = new Keys(page);
  // The agreement's button has the focus; then the password (the user name is the account's
  // own, filled in), and after the login the search field.
  await expect(page.getByRole('button', { name: 'I accept the agreement' })).toBeFocused();
  await keys.press('Enter');
  await expect(page.getByLabel('User name')).toHaveValue(USER);
  await expect(page.getByLabel('Password')).toBeFocused();
  await keys.type(PASSWORD);
  await keys.press('Enter');
  await expect(page.getByRole('searchbox', { name: 'Search' })).toBeFocused();

  // The name search: the text, the arrow to its first row, Enter.
  keys.count = 0;
  await keys.type('notes one');
  await expect(page.getByTestId('total')).toHaveText('1 result');
  await keys.press('ArrowDown');
  await keys.press('Enter');
  expect(await desk.next(runs)).toEqual([opened(path.join(daemon.root, 'docs', 'notes one.txt'))]);
  runs++;
  expect(keys.count).toBeLessThanOrEqual(5);

  // The content search, reached through the navigation backwards from the search field: its
  // field has the focus at once.
  const link = page.getByRole('navigation', { name: 'Pages' }).getByRole('link', { name: 'Content search' });
  for (let i = 0; i < 20 && !(await link.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press('Shift+Tab');
  await expect(link).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page.getByRole('searchbox', { name: 'Text to find' })).toBeFocused();
  keys.count = 0;
  await keys.type('quarterly figures');
  await keys.press('Enter');
  await expect(page.getByTestId('content-total')).toHaveText('1–2 of 2 files');
  const first = await page.getByRole('list', { name: 'Content results' }).getByRole('listitem').first().getAttribute('aria-label');
  await keys.press('ArrowDown');
  await keys.press('Enter');
  expect(await desk.next(runs)).toEqual([opened(path.join(daemon.root, 'copies', first!))]);
  expect(keys.count).toBeLessThanOrEqual(5);
  await context.close();
});
