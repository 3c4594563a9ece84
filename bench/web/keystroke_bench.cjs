// Keystroke-to-first-rows-painted in Chromium, driven by Playwright, against a running daemon:
//   node keystroke_bench.cjs URL PASSWORD [RUNS]
// Types "report" one key at a time and waits, after each key, until the page reports that the
// first rows of that query are painted (window.__vandrellePaints, noted by the result list). Beside
// it, the same queries go straight to POST /api/search from Node (the bare HTTP round trip of the
// first page), so the page's own share shows as a ratio. It also sums the encoded bytes of the
// first load (document, scripts, styles). Prints one figure per line.
const path = require('node:path');
const { createRequire } = require('node:module');

const webRequire = createRequire(path.join(__dirname, '../../web/package.json'));
const { chromium } = webRequire('@playwright/test');

const [url, password, runsText] = process.argv.slice(2);
const RUNS = Number(runsText ?? 7);
const WORD = 'report';

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// The bare route with the very body the page sent for the query (its first page).
async function apiSearchMs(token, body) {
  const t0 = performance.now();
  const reply = await fetch(`${url}/api/search`, { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: token }, body });
  await reply.text();
  return performance.now() - t0;
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.VANDRELLE_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  let firstLoadBytes = 0;
  page.on('requestfinished', async (request) => {
    if (!['document', 'script', 'stylesheet'].includes(request.resourceType())) return;
    const sizes = await request.sizes();
    firstLoadBytes += sizes.responseBodySize;
  });
  const pageBodies = {};
  page.on('request', (request) => {
    if (!request.url().endsWith('/api/search')) return;
    const body = JSON.parse(request.postData());
    if (body.start === 0) pageBodies[body.search_content] = request.postData();
  });
  await page.goto(`${url}/search`);
  await page.getByRole('button', { name: 'I accept the agreement' }).click();
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  const box = page.getByRole('searchbox', { name: 'Search' });
  await box.waitFor();
  await page.locator('.vlist .row[data-index="0"] .name-text').waitFor({ timeout: 120_000 });
  console.log(`first_load_gzip_bytes ${firstLoadBytes}`);
  const token = await page.evaluate(() => localStorage.getItem('vandrelle.token'));

  let lastTotal = '';
  const paint = {};
  const api = {};
  for (let run = 0; run < RUNS; run++) {
    await box.fill('');
    await page.locator('.vlist .row[data-index="0"] .name-text').waitFor();
    await page.evaluate(() => (window.__vandrellePaints = []));
    for (let i = 1; i <= WORD.length; i++) {
      const query = WORD.slice(0, i);
      await page.keyboard.type(WORD[i - 1]);
      const ms = await page.waitForFunction((q) => window.__vandrellePaints?.find((p) => p.query === q)?.ms, query, { timeout: 60_000, polling: 5 });
      (paint[query] ??= []).push(await ms.jsonValue());
    }
    lastTotal = await page.getByTestId('total').textContent();
    // The bare route, same queries, same order (so the result cache behaves as for the page).
    await box.fill('');
    await page.locator('.vlist .row[data-index="0"] .name-text').waitFor();
    for (let i = 1; i <= WORD.length; i++) {
      const query = WORD.slice(0, i);
      (api[query] ??= []).push(await apiSearchMs(token, pageBodies[query]));
    }
  }
  console.log(`results_for_report ${lastTotal}`);

  // Scrolling the full list: jumps to the end, the middle and back to the top of every entry; the
  // time until the rows of the new place are painted (their pages asked as the list scrolls).
  await box.fill('');
  await page.locator('.vlist .row[data-index="0"] .name-text').waitFor();
  const all = Number((await page.getByTestId('total').textContent()).replace(/\D/g, ''));
  console.log(`scroll_list_rows ${all}`);
  for (const [label, fraction] of [['end', 1], ['middle', 0.5], ['top', 0]]) {
    const ms = await page.evaluate(async ({ fraction, all }) => {
      const list = document.querySelector('.vlist');
      const t0 = performance.now();
      list.scrollTop = fraction * (list.scrollHeight - list.clientHeight);
      const target = fraction === 1 ? all - 1 : Math.floor(fraction * (all - 1));
      // Done when a painted row near the target has its name.
      for (;;) {
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const rows = [...list.querySelectorAll('.row[data-index] .name-text')].map((n) => Number(n.parentElement.parentElement.dataset.index));
        if (rows.some((i) => Math.abs(i - target) < 40)) return performance.now() - t0;
        if (performance.now() - t0 > 30000) return -1;
      }
    }, { fraction, all });
    console.log(`scroll_to_${label}_rows_painted_ms ${ms.toFixed(1)}`);
  }
  for (let i = 1; i <= WORD.length; i++) {
    const q = WORD.slice(0, i);
    const p = median(paint[q]);
    const a = median(api[q]);
    console.log(`keystroke_to_paint_median_ms_${q} ${p.toFixed(1)}`);
    console.log(`api_first_page_median_ms_${q} ${a.toFixed(1)}`);
    console.log(`paint_over_api_ratio_${q} ${(p / a).toFixed(2)}`);
  }
  console.log(`keystroke_to_paint_worst_median_ms ${Math.max(...Object.values(paint).map(median)).toFixed(1)}`);
  await browser.close();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
