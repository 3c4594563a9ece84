// The pages at a phone's size (390x844) and at 1280x800, against a real daemon: at 390 px no page is
// wider than the window, and the rows of the name search and the quick launcher stack their cells
// so that name and path can be read; the settings page has an index of its sections; the visual and
// audio searches say when no rule picks any file for their index, and where to add one.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'layout-pass-1';
let daemon: Daemon;

test.beforeAll(async () => {
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => {
      const deep = path.join(root, 'projects', 'household-accounts', 'quarterly-reports');
      fs.mkdirSync(deep, { recursive: true });
      for (const name of ['quarterly report spring 2024.ods', 'quarterly report summer 2024.ods', 'quarterly notes.txt'])
        fs.writeFileSync(path.join(deep, name), name);
      // Debian's own documents, for the pictures of the search page in README.md.
      const docs = path.join(root, 'documents');
      for (const pkg of fs.readdirSync('/usr/share/doc').sort().slice(0, 80)) {
        const from = path.join('/usr/share/doc', pkg, 'copyright');
        if (!fs.existsSync(from)) continue;
        fs.mkdirSync(docs, { recursive: true });
        fs.copyFileSync(from, path.join(docs, `${pkg} copyright.txt`));
      }
    },
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

const PAGES = ['/search', '/space-map', '/duplicates', '/content-search', '/audio-search', '/visual-search', '/quick-launcher', '/launcher-panel', '/bookmarks', '/chat', '/settings'];

const overflow = (page: Page) => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);

test('at 390x844 no page is wider than the window', async ({ page }) => {
  test.setTimeout(180_000);
  await page.setViewportSize({ width: 390, height: 844 });
  await logIn(page, daemon.url, PASSWORD);
  const wide: Record<string, number> = {};
  for (const at of PAGES) {
    await page.goto(`${daemon.url}${at}`);
    await page.waitForLoadState('networkidle');
    const extra = await overflow(page);
    if (extra > 0) wide[at] = extra;
    await screenshot(page, `narrow${at.replace(/\//g, '-')}`);
  }
  expect(wide).toEqual({});
});

// The pages behind one button that names the page shown: opened, every page is in view at once
// (none hides in a strip that scrolls), a choice goes there and closes the menu, Escape closes it.
test('at 390x844 the navigation is a menu that shows every page', async ({ page }) => {
  await page.setViewportSize({ width: 390, height: 844 });
  await logIn(page, daemon.url, PASSWORD);
  const nav = page.getByRole('navigation', { name: 'Pages' });
  const menu = page.getByRole('button', { name: 'Pages: Search' });
  await expect(menu).toHaveAttribute('aria-expanded', 'false');
  await expect(nav).toBeHidden();
  const titles = ['Search', 'Space map', 'Duplicates', 'Content search', 'Audio search', 'Quick launcher', 'Bookmarks', 'Visual search', 'Chat', 'Settings'];
  for (const [i, title] of titles.entries()) {
    await page.getByRole('button', { name: /^Pages: / }).click();
    await expect(page.getByRole('button', { name: /^Pages: / })).toHaveAttribute('aria-expanded', 'true');
    await expect(nav.getByRole('link')).toHaveText(titles);
    for (const link of await nav.getByRole('link').all()) await expect(link).toBeInViewport({ ratio: 1 });
    expect(await overflow(page)).toBeLessThanOrEqual(0);
    if (i === 0) await screenshot(page, 'narrow-navigation-open');
    await nav.getByRole('link', { name: title, exact: true }).click();
    await expect(page.getByRole('button', { name: `Pages: ${title}` })).toHaveAttribute('aria-expanded', 'false');
    await expect(nav).toBeHidden();
    await expect(page).toHaveURL(`${daemon.url}/${title.toLowerCase().replace(' ', '-')}`);
  }
  await page.getByRole('button', { name: 'Pages: Settings' }).click();
  await page.keyboard.press('Escape');
  await expect(nav).toBeHidden();
  // At 1280 px the pages are a row of links again, no button.
  await page.setViewportSize({ width: 1280, height: 800 });
  await expect(nav.getByRole('link')).toHaveText(titles);
  await expect(page.getByRole('button', { name: /^Pages: / })).toHaveCount(0);
});

// Name and path each get a line of the row's width, not a 16 px column.
for (const [label, at, box, word] of [
  ['name search', '/search', 'Search', 'quarterly'],
  ['quick launcher', '/quick-launcher', 'Launch', 'quarterly'],
] as const) {
  test(`the ${label}'s rows stack at 390 px, name and path readable`, async ({ page }) => {
    await page.setViewportSize({ width: 390, height: 844 });
    await logIn(page, daemon.url, PASSWORD);
    await page.goto(`${daemon.url}${at}`);
    await page.getByRole('searchbox', { name: box }).fill(word);
    // The three files and their folder.
    await expect(page.getByTestId('total')).toHaveText('4 results');
    const row = page.locator('.vlist .row').filter({ hasText: 'quarterly notes.txt' });
    const name = (await row.locator('.c-name').boundingBox())!;
    const where = (await row.locator('.c-path').boundingBox())!;
    expect(name.width).toBeGreaterThan(300);
    expect(where.width).toBeGreaterThan(300);
    expect(where.y).toBeGreaterThanOrEqual(name.y + name.height - 1);
    await expect(row.locator('.c-name')).toContainText('quarterly');
    await expect(row.getByRole('button', { name: 'Open quarterly notes.txt' })).toBeVisible();
    expect(await overflow(page)).toBeLessThanOrEqual(0);
    await screenshot(page, `narrow-rows-${label.replace(' ', '-')}`);
    // At 1280 px the same list is a table of columns again.
    await page.setViewportSize({ width: 1280, height: 800 });
    const wideName = (await row.locator('.c-name').boundingBox())!;
    const widePath = (await row.locator('.c-path').boundingBox())!;
    expect(Math.abs(wideName.y - widePath.y)).toBeLessThan(2);
  });
}

test('the settings page has an index that leads to each section', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const index = page.getByRole('navigation', { name: 'Settings sections' });
  await expect(index.getByRole('link')).toHaveText([
    'General', 'Password', 'Start at login', 'Backup and restore', 'WebDAV share', 'Update', 'Language models',
    'Remote servers', 'Folder sync', 'Audio index', 'Visual index', 'Hot keys',
  ]);
  await index.getByRole('link', { name: 'Visual index' }).click();
  await expect(page).toHaveURL(/#visual-index$/);
  await expect(page.getByRole('heading', { name: 'Visual index', exact: true })).toBeInViewport();
  await screenshot(page, 'settings-index');
  await page.setViewportSize({ width: 390, height: 844 });
  await index.getByRole('link', { name: 'Remote servers' }).click();
  await expect(page.getByRole('heading', { name: 'Remote servers', exact: true })).toBeInViewport();
  await screenshot(page, 'narrow-settings-index');
});

test('with no rule the visual and audio searches say the index is empty and where to add a rule', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  for (const [link, section, text] of [
    ['Visual search', 'Visual index', 'No visual rule is set, so no picture or video is indexed yet and every search finds nothing. Add a rule under Settings › Visual index.'],
    ['Audio search', 'Audio index', 'No audio rule is set, so no recording is indexed yet and every search finds nothing. Add a rule under Settings › Audio index.'],
  ] as const) {
    await page.getByRole('link', { name: link }).click();
    const note = page.getByTestId('empty-index');
    await expect(note).toHaveText(text);
    await screenshot(page, `empty-index-${link.split(' ')[0].toLowerCase()}`);
    await note.getByRole('link', { name: `Settings › ${section}` }).click();
    await expect(page.getByRole('heading', { name: section, exact: true })).toBeInViewport();
  }
});

// The pictures of README.md: the search page in the light and the dark theme.
test('the search page, light and dark', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('searchbox', { name: 'Search' }).fill('copy');
  await expect(page.getByTestId('total')).not.toHaveText('0 results');
  await page.locator('.vlist .row[data-index="2"]').click();
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    await screenshot(page, `readme-search-${scheme}`);
  }
});
