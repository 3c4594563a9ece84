// Searching inside files against a real daemon: a generated folder indexed by content rules, then
// phrase, prefix and similar-word searches with snippets, paging, a file whose text holds markup
// that must show as text, and row icons from the daemon's icon theme.
import { spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Locator } from '@playwright/test';
import { apiPost, apiToken, startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'content-search-1';
let daemon: Daemon;
let xvfb: ChildProcess | undefined;
let xdg: string;

// The daemon's icons need a display. A virtual X server of this suite's own, which picks a free
// display number itself and tells it through a pipe (-displayfd), so it never meets another
// test's server; the browser runs headless and needs none.
async function startXvfb(): Promise<string> {
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '640x480x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const server = xvfb;
  return new Promise<string>((resolve, reject) => {
    let told = '';
    const timer = setTimeout(() => reject(new Error('Xvfb gave no display number within 30 s')), 30_000);
    server.once('error', reject);
    server.once('exit', (code) => reject(new Error(`Xvfb ended before it was ready (exit ${code})`)));
    server.stdio[3]!.on('data', (chunk: Buffer) => {
      told += chunk.toString('latin1');
      if (!told.includes('\n')) return;
      clearTimeout(timer);
      resolve(`:${told.trim()}`);
    });
  });
}

// The colour in the middle of an <img>, read back through a canvas.
async function centreColour(img: Locator): Promise<number[]> {
  return img.evaluate(async (el: HTMLImageElement) => {
    await el.decode();
    const canvas = document.createElement('canvas');
    canvas.width = el.naturalWidth;
    canvas.height = el.naturalHeight;
    const ctx = canvas.getContext('2d')!;
    ctx.drawImage(el, 0, 0);
    return Array.from(ctx.getImageData(el.naturalWidth >> 1, el.naturalHeight >> 1, 1, 1).data);
  });
}

const RULES = {
  rules: [
    {
      mode: 'wildcard',
      search_content: '*.txt',
      case_sensitive: false,
      search_by: 'name',
      sort_by: 'name',
      sort_asc: true,
      start: 0,
      end: 0,
      kind: 2,
    },
  ],
  ext_handler_map: [{ ext: 'txt', handler: 'text_handler' }],
  ext_handler_profiles: [{ name: 'Default', ext_handler_map: [{ ext: 'txt', handler: 'text_handler' }] }],
};

test.beforeAll(async () => {
  test.setTimeout(120_000);
  // An icon theme whose plain-text icon is one solid colour (an SVG, rendered by the toolkit's
  // image loader), selected through GTK's settings file, so a row's icon is checked by colour.
  xdg = fs.mkdtempSync('/tmp/vandrelle-web-xdg-');
  const theme = path.join(xdg, 'data', 'icons', 'ctest');
  fs.mkdirSync(path.join(theme, 'scalable', 'mimetypes'), { recursive: true });
  fs.writeFileSync(
    path.join(theme, 'index.theme'),
    '[Icon Theme]\nName=ctest\nInherits=hicolor\nDirectories=scalable/mimetypes\n\n' +
      '[scalable/mimetypes]\nSize=32\nMinSize=8\nMaxSize=512\nType=Scalable\n',
  );
  fs.writeFileSync(
    path.join(theme, 'scalable', 'mimetypes', 'text-plain.svg'),
    '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"><rect width="32" height="32" fill="#d27814"/></svg>',
  );
  fs.mkdirSync(path.join(xdg, 'config', 'gtk-3.0'), { recursive: true });
  fs.writeFileSync(path.join(xdg, 'config', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-icon-theme-name=ctest\n');
  const display = await startXvfb();
  daemon = await startDaemon({
    password: PASSWORD,
    env: {
      DISPLAY: display,
      XDG_DATA_HOME: path.join(xdg, 'data'),
      XDG_CONFIG_HOME: path.join(xdg, 'config'),
      GSETTINGS_BACKEND: 'memory',
    },
    tree: (root) => {
      fs.mkdirSync(path.join(root, 'letters'));
      fs.writeFileSync(path.join(root, 'letters', 'invoice.txt'), 'Dear customer, the Invoice for March is attached.');
      fs.writeFileSync(path.join(root, 'letters', 'reminder.txt'), 'A reminder: your invoice is overdue.');
      fs.writeFileSync(path.join(root, 'markup.txt'), 'Beware <script>alert("x")</script> of the quarterly report.');
      for (let i = 0; i < 25; i++) fs.writeFileSync(path.join(root, 'letters', `memo${i}.txt`), `memo about lunch number ${i}`);
      fs.writeFileSync(path.join(root, 'picture.bin'), 'invoice in a file no rule selects');
      fs.writeFileSync(path.join(root, 'menu.txt'), 'Un café crème et un croissant.');
      // More words with one prefix than a prefix search tries.
      fs.writeFileSync(path.join(root, 'glossary.txt'), Array.from({ length: 60 }, (_, i) => `zeta${i}`).join(' '));
    },
  });
  const token = await apiToken(daemon, PASSWORD);
  const saved = await fetch(`${daemon.url}/api/write_rules`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: token },
    body: JSON.stringify(RULES),
  });
  expect(saved.ok).toBe(true);
  await expect
    .poll(
      async () => {
        const reply = await fetch(`${daemon.url}/api/content_status`, { method: 'POST', headers: { Authorization: token } });
        const status = (await reply.json()) as { searchable_files: number; indexing: boolean };
        return status.indexing ? -1 : status.searchable_files;
      },
      { timeout: 60_000 },
    )
    .toBe(30);
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
  xvfb?.kill('SIGTERM');
  if (xdg) fs.rmSync(xdg, { recursive: true, force: true });
});

test('a phrase, a prefix and a similar word find the files, with highlighted snippets', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Content search' }).click();
  const box = page.getByRole('search', { name: 'Content search' });
  const results = page.getByRole('list', { name: 'Content results' });

  await box.getByRole('searchbox', { name: 'Text to find' }).fill('invoice');
  await box.getByRole('button', { name: 'Search' }).click();
  await expect(page.getByTestId('content-total')).toHaveText('1–2 of 2 files');
  await expect(results.getByRole('listitem')).toHaveCount(2);
  const invoice = results.getByRole('listitem', { name: 'invoice.txt' });
  await expect(invoice.getByTestId('snippet')).toHaveText('Dear customer, the Invoice for March is attached.');
  await expect(invoice.locator('[data-testid=snippet] span')).toHaveText('Invoice');
  // The server's red mark is drawn in the page's highlight colours, readable in both themes.
  await expect(invoice.locator('[data-testid=snippet] span')).toHaveCSS('background-color', 'rgb(255, 226, 138)');
  await screenshot(page, 'content-search');

  // The preview shows the whole indexed text with every match marked.
  await invoice.getByRole('button', { name: 'Show matches' }).click();
  const preview = page.getByRole('region', { name: 'Match preview' });
  await expect(preview.getByTestId('preview-count')).toHaveText('1 match in 49 characters');
  await expect(preview.locator('.content-hit')).toHaveText('Invoice');
  await preview.getByRole('button', { name: 'Close preview' }).click();
  await expect(preview).toHaveCount(0);

  // Markup inside a file is text: nothing of it runs or becomes an element.
  let dialogs = 0;
  page.on('dialog', (d) => {
    dialogs += 1;
    void d.dismiss();
  });
  await box.getByRole('searchbox', { name: 'Text to find' }).fill('quarterly rep');
  await box.getByRole('combobox', { name: 'Match' }).selectOption('prefix');
  await box.getByRole('button', { name: 'Search' }).click();
  const markup = results.getByRole('listitem', { name: 'markup.txt' });
  await expect(markup.getByTestId('snippet')).toContainText('<script>alert("x")</script>');
  await expect(markup.locator('[data-testid=snippet] script')).toHaveCount(0);
  expect(dialogs).toBe(0);
  await markup.getByRole('button', { name: 'Show matches' }).click();
  await expect(page.getByRole('region', { name: 'Match preview' }).getByTestId('preview-text')).toContainText('<script>alert("x")</script>');
  expect(dialogs).toBe(0);

  // A typo still finds the word.
  await box.getByRole('searchbox', { name: 'Text to find' }).fill('invoise');
  await box.getByRole('combobox', { name: 'Match' }).selectOption('fuzzy');
  await box.getByRole('button', { name: 'Search' }).click();
  await expect(page.getByTestId('content-total')).toHaveText('1–2 of 2 files');
  await expect(results.getByRole('listitem', { name: 'reminder.txt' }).locator('[data-testid=snippet] span')).toHaveText('invoice');

  // The page says how to find a word typed without its accents, and that way finds it.
  await expect(page.getByTestId('content-mode-hint')).toHaveText('"Similar words" also finds words typed without their accents: "cafe" finds "café".');
  await box.getByRole('searchbox', { name: 'Text to find' }).fill('cafe');
  await box.getByRole('button', { name: 'Search' }).click();
  await expect(page.getByTestId('content-total')).toHaveText('1–1 of 1 file');
  await expect(results.getByRole('listitem', { name: 'menu.txt' }).locator('[data-testid=snippet] span')).toHaveText('café');
});

test('a prefix that begins more words than are tried says so beside the results', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/content-search`);
  const box = page.getByRole('search', { name: 'Content search' });
  await box.getByRole('searchbox', { name: 'Text to find' }).fill('zeta');
  await box.getByRole('combobox', { name: 'Match' }).selectOption('prefix');
  await box.getByRole('button', { name: 'Search' }).click();
  await expect(page.getByTestId('content-total')).toHaveText('1–1 of 1 file');
  await expect(page.getByTestId('content-warning')).toHaveText(
    'Only the first 50 words beginning with "zeta" were searched in each part of the index; type more of the last word to search the others.',
  );
  await box.getByRole('searchbox', { name: 'Text to find' }).fill('zeta5');
  await box.getByRole('button', { name: 'Search' }).click();
  await expect(page.getByTestId('content-total')).toHaveText('1–1 of 1 file');
  await expect(page.getByTestId('content-warning')).toHaveCount(0);
});

test('result rows show the icon of their file type from the daemon', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/content-search`);
  const box = page.getByRole('search', { name: 'Content search' });
  const results = page.getByRole('list', { name: 'Content results' });
  await box.getByRole('searchbox', { name: 'Text to find' }).fill('invoice');
  await box.getByRole('button', { name: 'Search' }).click();
  await expect(results.getByRole('listitem')).toHaveCount(2);
  // The daemon's toolkit thread starts on the first icon request and may still be starting when
  // the first rows are asked for: those rows get the placeholder, and searching again brings the
  // theme's icon.
  const icon = (name: string) => results.getByRole('listitem', { name }).locator('img.row-icon');
  await expect
    .poll(
      async () => {
        const colour = (await icon('invoice.txt').count()) === 1 ? await centreColour(icon('invoice.txt')) : [];
        if (colour[0] !== 210) {
          await box.getByRole('button', { name: 'Search' }).click();
          await expect(results.getByRole('listitem')).toHaveCount(2);
        }
        return colour;
      },
      { timeout: 30_000 },
    )
    .toEqual([210, 120, 20, 255]);
  expect(await centreColour(icon('reminder.txt'))).toEqual([210, 120, 20, 255]);
  expect(await icon('reminder.txt').evaluate((el: HTMLImageElement) => el.naturalWidth)).toBe(32);
});

test('pages move through a long result and a bad pattern says so', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/content-search`);
  const box = page.getByRole('search', { name: 'Content search' });
  await box.getByRole('searchbox', { name: 'Text to find' }).fill('lunch');
  await box.getByRole('combobox', { name: 'Order' }).selectOption('none');
  await box.getByRole('button', { name: 'Search' }).click();
  await expect(page.getByTestId('content-total')).toHaveText('1–20 of 25 files');
  await page.getByRole('button', { name: 'Next page' }).click();
  await expect(page.getByTestId('content-total')).toHaveText('21–25 of 25 files');
  await expect(page.getByRole('list', { name: 'Content results' }).getByRole('listitem')).toHaveCount(5);
  await expect(page.getByRole('button', { name: 'Next page' })).toBeDisabled();
  await page.getByRole('button', { name: 'Previous page' }).click();
  await expect(page.getByTestId('content-total')).toHaveText('1–20 of 25 files');

  // The space map of the files found: the 25 memos, drawn from the content search.
  await page.getByRole('link', { name: 'Space map of these files' }).click();
  await expect(page.getByText('Content search: lunch')).toBeVisible();
  await expect(page.getByTestId('map-summary')).toContainText('in 25 matches');
  await page.goBack();
  await expect(page.getByRole('search', { name: 'Content search' })).toBeVisible();

  await box.getByRole('searchbox', { name: 'Text to find' }).fill('(unclosed');
  await box.getByRole('combobox', { name: 'Match' }).selectOption('regex');
  await box.getByRole('button', { name: 'Search' }).click();
  // The server answers a pattern it cannot read with the parser's own words (400): the page says
  // what to do, and keeps those words behind "Details".
  await expect(page.getByRole('alert')).toHaveText(
    'This regular expression is not valid: check its brackets, repeats and backslashes, or choose another match mode.',
  );
  await page.getByRole('button', { name: 'Details' }).click();
  await expect(page.getByTestId('error-details')).toContainText('missing closing parenthesis at offset 9');

  await box.getByRole('searchbox', { name: 'Text to find' }).fill('nothing-like-this');
  await box.getByRole('combobox', { name: 'Match' }).selectOption('regular');
  await box.getByRole('button', { name: 'Search' }).click();
  await expect(page.getByTestId('content-total')).toHaveText('No file contains this text.');
});

// A second daemon, beta, logged in from this one: a content search here also shows beta's rows,
// named by beta, with beta's markup as text, and beta's row previews through beta.
test('rows of a logged-in peer come with the search and preview through the peer', async ({ page }) => {
  test.setTimeout(180_000);
  const beta = await startDaemon({
    password: PASSWORD,
    serverName: 'beta',
    tree: (root) => fs.writeFileSync(path.join(root, 'far.txt'), 'The peerword lives on beta <img src=x onerror=alert(1)> only.'),
  });
  const token = await apiToken(daemon, PASSWORD);
  try {
    const betaToken = await apiToken(beta, PASSWORD);
    await apiPost(beta, betaToken, '/api/write_rules', RULES);
    await expect
      .poll(async () => {
        const status = await apiPost<{ searchable_files: number; indexing: boolean }>(beta, betaToken, '/api/content_status', {});
        return status.indexing ? -1 : status.searchable_files;
      }, { timeout: 60_000 })
      .toBe(1);
    const betaTls = JSON.parse(fs.readFileSync(path.join(beta.dir, 'config', 'config.json'), 'utf8')).port_https as number;
    const login = await apiPost<{ remote_server_tokens: Record<string, unknown> | null }>(daemon, token, '/api/login_remote', {
      remote_servers: [{ name: 'beta', base_url: `https://127.0.0.1:${betaTls}`, protocol: 2, username: 'root', password: PASSWORD }],
    });
    expect(Object.keys(login.remote_server_tokens ?? {})).toEqual(['beta']);

    let dialogs = 0;
    page.on('dialog', (d) => {
      dialogs += 1;
      void d.dismiss();
    });
    await logIn(page, daemon.url, PASSWORD);
    await page.goto(`${daemon.url}/content-search`);
    const box = page.getByRole('search', { name: 'Content search' });
    const results = page.getByRole('list', { name: 'Content results' });
    await box.getByRole('searchbox', { name: 'Text to find' }).fill('peerword');
    await box.getByRole('button', { name: 'Search' }).click();
    await expect(page.getByTestId('content-total')).toHaveText('1–1 of 1 file');
    const far = results.getByRole('listitem', { name: 'far.txt' });
    await expect(far).toContainText('· beta');
    await expect(far).toContainText(path.join(beta.root, 'far.txt'));
    await expect(far.getByTestId('snippet')).toContainText('beta <img src=x onerror');
    await expect(far.locator('[data-testid=snippet] img')).toHaveCount(0);
    await expect(far.locator('[data-testid=snippet] span')).toHaveText('peerword');
    await screenshot(page, 'content-search-peer');

    // The preview is beta's: the path exists only there.
    await far.getByRole('button', { name: 'Show matches' }).click();
    const preview = page.getByRole('region', { name: 'Match preview' });
    await expect(preview.getByTestId('preview-count')).toContainText('1 match');
    await expect(preview.locator('.content-hit')).toHaveText('peerword');
    expect(dialogs).toBe(0);

    // This daemon's own words still come back alone.
    await box.getByRole('searchbox', { name: 'Text to find' }).fill('reminder');
    await box.getByRole('button', { name: 'Search' }).click();
    await expect(page.getByTestId('content-total')).toHaveText('1–1 of 1 file');
    await expect(results.getByRole('listitem', { name: 'reminder.txt' })).toBeVisible();
  } finally {
    await fetch(`${daemon.url}/api/login_remote`, {
      method: 'DELETE',
      headers: { 'Content-Type': 'application/json', Authorization: token },
      body: JSON.stringify({ remote_servers: [{ name: 'beta', base_url: '', protocol: 0, username: '', password: '' }] }),
    });
    await beta.stop();
    beta.remove();
  }
});
