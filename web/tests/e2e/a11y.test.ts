// Every page of the interface through axe-core's accessibility rules, in the light and the dark
// theme: no violation of serious or critical impact. The rules run inside the page against a real
// daemon, so each page shows what it shows a user (results, settings, messages).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn } from './pages';

const PASSWORD = 'a11y-pass-1';
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
let daemon: Daemon;

// The pages as a user reaches them; the search pages with something typed, so rows are drawn.
const PAGES: { path: string; ready: (page: Page) => Promise<void> }[] = [
  { path: '/search', ready: async (p) => { await p.getByRole('searchbox', { name: 'Search' }).fill('notes'); await expect(p.getByTestId('total')).toHaveText('3 results'); } },
  { path: '/space-map', ready: async (p) => { await expect(p.locator('.space-map')).toBeVisible(); } },
  { path: '/duplicates', ready: async (p) => { await expect(p.getByTestId('dup-summary')).toBeVisible(); } },
  { path: '/content-search', ready: async (p) => { await expect(p.getByRole('region', { name: 'Indexing status' })).toBeVisible(); } },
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
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => {
      fs.mkdirSync(path.join(root, 'docs'));
      for (const name of ['notes one.txt', 'notes two.txt', 'notes-2024.md', 'report.pdf']) fs.writeFileSync(path.join(root, 'docs', name), name.repeat(40));
    },
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

interface Violation {
  id: string;
  impact: string | null;
  help: string;
  nodes: { target: string[]; failureSummary?: string }[];
}

async function seriousViolations(page: Page): Promise<string[]> {
  await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (c: Document, o: object) => Promise<{ violations: Violation[] }> } }).axe;
    return (await axe.run(document, { resultTypes: ['violations'] })).violations;
  });
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

for (const scheme of ['light', 'dark'] as const) {
  test(`no page has a serious accessibility violation (${scheme})`, async ({ page }) => {
    test.setTimeout(240_000);
    await page.emulateMedia({ colorScheme: scheme });
    // The login page, before any login.
    await page.goto(`${daemon.url}/search`);
    const found: Record<string, string[]> = {};
    found['/login'] = await seriousViolations(page);
    await logIn(page, daemon.url, PASSWORD);
    for (const { path: at, ready } of PAGES) {
      await page.goto(`${daemon.url}${at}`);
      await ready(page);
      found[at] = await seriousViolations(page);
    }
    expect(found).toEqual(Object.fromEntries(Object.keys(found).map((k) => [k, []])));
  });
}
