// The disk-space map against a real daemon: drill down by a node's parent (through levels that
// hold one folder alone), back up by the breadcrumbs, the entries past a level's limit fetched with their offset, a stale map (a folder
// deleted meanwhile) restarted from the top, and both charts in both themes.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { apiPost, apiToken, startDaemon, type Daemon } from './daemon';
import { everythingRequest } from '../../src/pages/search_request';
import { logIn, screenshot } from './pages';

const PASSWORD = 'space-map-pass-1';

function tree(root: string): void {
  const write = (rel: string, bytes: number) => {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), Buffer.alloc(bytes, 120));
  };
  for (let i = 0; i < 6; i++) write(`big/part${i}/data${i}.bin`, 40_000 * (i + 1));
  // 40 folders: a level with folders and a deeper level to follow shows 32 of them.
  for (let i = 0; i < 40; i++) write(`many/sub${String(i).padStart(2, '0')}/file.bin`, 1000 + 500 * i);
  write('gone/inner/old.bin', 300_000);
  write('gone/inner/older.bin', 100_000);
}

let daemon: Daemon;

test.beforeAll(async () => {
  daemon = await startDaemon({ password: PASSWORD, tree });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

const tile = (page: Page, label: string) => page.locator('.treemap .tile.depth-0', { has: page.locator('.tile-label', { hasText: new RegExp(`^${label} `) }) });
// A tile with nested tiles is clicked on its own header, above its children.
const corner = { position: { x: 4, y: 4 } };
const crumbs = (page: Page) => page.getByRole('navigation', { name: 'Breadcrumbs' }).getByRole('button');

// The one drive of the index, and below it the drive's root folder alone: levels that repeat
// their parent, which the map opens through at once, to the folders of the tree.
async function openMap(page: Page): Promise<void> {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('searchbox', { name: 'Search' }).fill('');
  await expect(page.getByTestId('total')).not.toHaveText('');
  await page.getByRole('link', { name: 'Space map' }).click();
  await expect(crumbs(page)).toHaveText(['All drives', `webtest · ${daemon.root}`, 'drive']);
  await expect(tile(page, 'big')).toBeVisible();
}

test('drill down by node, page a long level by offset, and come back by breadcrumb', async ({ page }) => {
  await openMap(page);
  for (const name of ['big', 'many', 'gone']) await expect(tile(page, name)).toBeVisible();
  await expect(page.locator('.treemap .tile.depth-0')).toHaveCount(3);
  await screenshot(page, 'space-map-light');

  await tile(page, 'many').click(corner);
  await expect(crumbs(page)).toHaveText(['All drives', `webtest · ${daemon.root}`, 'drive', 'many']);
  // 32 folders and one tile for the 8 not shown, which are asked with the offset it names.
  await expect(page.locator('.treemap .tile.depth-0')).toHaveCount(33);
  await page.locator('.treemap .tile.depth-0.more').click(corner);
  await expect(page.getByTestId('map-summary')).toContainText('(from entry 33)');
  await expect(page.locator('.treemap .tile.depth-0')).toHaveCount(8);
  await expect(tile(page, 'sub00')).toBeVisible();

  await crumbs(page).nth(2).click();
  await expect(tile(page, 'big')).toBeVisible();
  await crumbs(page).nth(1).click();
  await expect(tile(page, 'drive')).toBeVisible();
  await crumbs(page).first().click();
  await expect(page.locator('.treemap .tile[data-key="0:drive"]')).toBeVisible();
  await expect(crumbs(page)).toHaveCount(1);
  // Down again from the drive: straight to its folders.
  await page.locator('.treemap .tile[data-key="0:drive"]').click(corner);
  await expect(crumbs(page)).toHaveText(['All drives', `webtest · ${daemon.root}`, 'drive']);
  await expect(tile(page, 'many')).toBeVisible();
});

test('a node deleted on disk makes the map stale, and it starts again from the top', async ({ page }) => {
  await openMap(page);
  await expect(tile(page, 'gone')).toBeVisible();
  fs.rmSync(path.join(daemon.root, 'gone'), { recursive: true });
  // Wait until the watcher has taken the folder out of the index (slow on a loaded machine).
  const token = await apiToken(daemon, PASSWORD);
  await expect
    .poll(async () => {
      const reply = await apiPost<{ total: number }>(daemon, token, '/api/search', { ...everythingRequest(), search_content: 'gone' });
      return reply.total;
    }, { timeout: 60_000 })
    .toBe(0);
  await tile(page, 'gone').click(corner);
  await expect(page.getByRole('status')).toHaveText('The map changed on disk; it starts again from the top.');
  await expect(crumbs(page)).toHaveText(['All drives', `webtest · ${daemon.root}`, 'drive']);
  await expect(tile(page, 'big')).toBeVisible();
  await expect(tile(page, 'gone')).toHaveCount(0);
});

test('the sunburst drills down too, and both charts have a dark theme', async ({ browser }) => {
  const context = await browser.newContext({ colorScheme: 'dark' });
  const page = await context.newPage();
  await openMap(page);
  await screenshot(page, 'space-map-dark');
  const bigKey = await tile(page, 'big').getAttribute('data-key');
  await page.getByRole('combobox', { name: 'Chart' }).selectOption('sunburst');
  await expect(page.locator('.sunburst path.segment').first()).toBeVisible();
  await screenshot(page, 'space-map-sunburst-dark');
  // The middle of an arc's box may lie outside the arc, so the click goes to the element itself.
  await page.locator(`.sunburst path.segment[data-key="${bigKey}"]`).dispatchEvent('click');
  await expect(crumbs(page)).toHaveText(['All drives', `webtest · ${daemon.root}`, 'drive', 'big']);
  await context.close();
});
