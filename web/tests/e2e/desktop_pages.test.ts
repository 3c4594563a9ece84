// The pages that work through the desktop program's commands, in Chromium against a real daemon,
// with a stand-in for the program's page bridge that answers like the program and records every
// call: the context-search window's page, the main page's idle checkpoint, and desktop drops on the
// upload panel (the uploads themselves go to the real daemon). The real program runs these pages
// in app/tests/desktop_process_test.cpp.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'desktop-pages-1';
let daemon: Daemon;

test.beforeAll(async () => {
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => {
      fs.mkdirSync(path.join(root, 'docs'), { recursive: true });
      fs.writeFileSync(path.join(root, 'docs', 'quarterly-notes.txt'), 'q');
      fs.mkdirSync(path.join(root, 'desk-inbox'));
      // For the context search: a dialog folder with a file and a folder named like the query,
      // and the same name elsewhere in the index.
      fs.mkdirSync(path.join(root, 'dialog', 'reports'), { recursive: true });
      fs.writeFileSync(path.join(root, 'dialog', 'report-2025.txt'), 'r');
      fs.mkdirSync(path.join(root, 'archive'));
      fs.writeFileSync(path.join(root, 'archive', 'report-2024.txt'), 'r');
    },
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

// The stand-in bridge. `answers` maps a command to a function body (args, state) => answer, run in
// the page; a thrown string is the command's error. Calls are kept in window.__calls and events
// are delivered with window.__emit(event, payload).
async function installBridge(page: Page, answers: Record<string, string>, idleMain = false): Promise<void> {
  await page.addInitScript(
    ([table, idle]) => {
      const w = window as unknown as Record<string, unknown>;
      const calls: { cmd: string; args: unknown }[] = [];
      const listeners: Record<string, ((e: unknown) => void)[]> = {};
      const state: Record<string, unknown> = {};
      const fns: Record<string, (args: Record<string, unknown>, state: Record<string, unknown>) => unknown> = {};
      for (const [cmd, body] of Object.entries(table as Record<string, string>)) fns[cmd] = new Function('args', 'state', body) as never;
      w.__calls = calls;
      w.__emit = (event: string, payload: unknown) => (listeners[event] ?? []).forEach((cb) => cb({ event, payload }));
      if (idle) w.__VANDRELLE_IDLE_MAIN__ = true;
      w.__VANDRELLE_DESKTOP__ = {
        invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
          calls.push({ cmd, args });
          return fns[cmd] ? fns[cmd](args, state) : null;
        },
        listen: async (event: string, cb: (e: unknown) => void) => {
          (listeners[event] ??= []).push(cb);
          return () => undefined;
        },
      };
    },
    [answers, idleMain] as const,
  );
}

// The daemon's "show in the file manager" route, answered here and recorded (the path travels
// percent-encoded inside the query, as the route reads it).
async function recordLocate(page: Page): Promise<string[]> {
  const located: string[] = [];
  await page.route('**/api/locate?**', async (route) => {
    located.push(decodeURIComponent(new URL(route.request().url()).searchParams.get('path') ?? ''));
    await route.fulfill({ status: 200, body: 'Path shown in file manager' });
  });
  return located;
}

const calls = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as { __calls: { cmd: string; args: unknown }[] }).__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit(e as string, p), [event, payload] as const);

const SESSION = { session_id: 'ctx-1', mode: 'dialog_search', title: 'Open File', scope_path: '/home/u/docs', open_paths: [] };
const OCR_ROWS = ['Quarterly report', 'Invoice 4711', '中文报告'].map((text, i) => ({
  id: `ocr-${i}`,
  text,
  search_pinyin: '',
  search_pinyin_initials: '',
  confidence: 0.9,
  points: [],
  bounds: { x: 10, y: 10 * i, width: 100, height: 10 },
}));

test('the context-search page filters and marks the recognised text and drives its window', async ({ page }) => {
  await installBridge(page, {
    take_pending_context_session: `return state.taken ? null : (state.taken = true, ${JSON.stringify(SESSION)});`,
    get_context_inspection: `return args.kind === 'ocr'
        ? { kind: 'ocr', status: 'ready', rows: ${JSON.stringify(OCR_ROWS)}, message: null }
        : { kind: 'controls', status: 'unavailable', rows: [], message: 'No accessibility here' };`,
    // Spans as the program answers them: case-insensitive, plus "baogao" marking 报告 for the test.
    highlight_context_texts: `return args.texts.map((t) => {
        const q = args.query.trim().toLowerCase();
        if (q === 'baogao') { const at = t.indexOf('报告'); return at < 0 ? [] : [at, at + 2]; }
        const at = t.toLowerCase().indexOf(q);
        return at < 0 ? [] : [at, at + q.length];
      });`,
    highlight_context_ocr_region: `if (args.item_id === 'ocr-1') throw 'CONTEXT_TARGET_FAILED: The window was resized; press Alt+Q again to refresh OCR before locating text'; return null;`,
    'plugin:window|is_always_on_top': 'return false;',
  });
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/context-search`);
  const frame = page.getByRole('region', { name: 'Context search' });
  const rows = frame.getByRole('list', { name: 'Recognised text' }).locator('li');
  await expect(rows).toHaveCount(3);
  await expect(frame).toContainText('Open File');
  // Each half asked for once, in either order.
  const asked = await calls(page, 'get_context_inspection');
  expect(asked).toHaveLength(2);
  expect(asked).toEqual(expect.arrayContaining([
    { session_id: 'ctx-1', kind: 'ocr' },
    { session_id: 'ctx-1', kind: 'controls' },
  ]));
  expect(await calls(page, 'initialize_context_window_geometry')).toEqual([{ mode: 'full', legacy_sizes: null }]);

  await frame.getByLabel('Search files and folders').fill('REPORT');
  await expect(rows).toHaveCount(1);
  await expect(rows.first().locator('mark')).toHaveText('report');
  await frame.getByLabel('Search files and folders').fill('baogao');
  await expect(rows.first().locator('mark')).toHaveText('报告');
  expect((await calls(page, 'highlight_context_texts')).at(-1)).toEqual({
    query: 'baogao',
    pinyin: true,
    initials: true,
    texts: OCR_ROWS.map((r) => r.text),
  });
  await screenshot(page, 'context-search-filter');

  // Pointing at a row frames it on screen; a failure on the target shows without its prefix.
  await frame.getByLabel('Search files and folders').fill('');
  await rows.nth(0).getByRole('button').click();
  await rows.nth(1).getByRole('button').click();
  await expect(frame.getByRole('alert')).toHaveText('The window was resized; press Alt+Q again to refresh OCR before locating text');
  expect(await calls(page, 'highlight_context_ocr_region')).toEqual([
    { session_id: 'ctx-1', item_id: 'ocr-0', keep_open: true, activate_target: true },
    { session_id: 'ctx-1', item_id: 'ocr-1', keep_open: true, activate_target: true },
  ]);

  await frame.getByRole('button', { name: 'Pin' }).click();
  await expect(frame.getByRole('button', { name: 'Pin' })).toHaveAttribute('aria-pressed', 'true');
  await frame.getByRole('button', { name: 'Compact layout' }).click();
  await expect(frame.getByRole('button', { name: 'Full layout' })).toBeVisible();
  await frame.getByRole('button', { name: 'Close' }).click();
  expect(await calls(page, 'plugin:window|set_always_on_top')).toEqual([{ value: true }]);
  expect(await calls(page, 'set_context_window_layout_mode')).toEqual([{ mode: 'compact' }]);
  expect(await calls(page, 'hide_context_window')).toEqual([{}]);
});

const element = (id: string, name: string, role: string, focusable = true) => ({
  id,
  name,
  role,
  description: '',
  path: `Window / ${name}`,
  search_pinyin: '',
  search_pinyin_initials: '',
  bounds: { x: 10, y: 20, width: 80, height: 16 },
  focusable,
});
const CONTROLS = [element('control-0', 'Open', 'push button'), element('control-1', 'Files', 'list', false)];
const FILES = ['a.txt', 'b.txt', 'c.txt'].map((n, i) => element(`pointer-scope-0-row-${i}`, n, 'list item'));
const DETAILS = [element('pointer-scope-1-row-0', 'Size: 4 KB', 'label', false)];
const scope = (id: string, name: string, role: string, inferred: boolean, status: string, partial: boolean) => ({
  id,
  control_id: `${id}-control`,
  name,
  role,
  inferred,
  bounds: { x: 0, y: 0, width: 300, height: 200 },
  status,
  partial,
});

test('the context-search page lists the window controls and the scopes under the pointer, and acts on them', async ({ page }) => {
  const scopes = [scope('pointer-scope-0', 'Files', 'list', false, 'ready', true), scope('pointer-scope-1', 'Details', 'panel', true, 'ready', false)];
  await installBridge(page, {
    take_pending_context_session: `return state.taken ? null : (state.taken = true, ${JSON.stringify(SESSION)});`,
    get_context_inspection: `return args.kind === 'ocr'
        ? { kind: 'ocr', status: 'ready', rows: [], message: null }
        : { kind: 'controls', status: 'ready', rows: ${JSON.stringify(CONTROLS)}, message: null };`,
    get_context_control_scope: `const id = args.scope_id ?? 'pointer-scope-0';
      if (id === 'nope') throw 'Unknown control scope';
      return { session_id: args.session_id, status: 'ready', message: null, scopes: ${JSON.stringify(scopes)}, scope_id: id,
               rows: id === 'pointer-scope-0' ? ${JSON.stringify(FILES)} : ${JSON.stringify(DETAILS)} };`,
    highlight_context_element: `if (args.item_id === 'pointer-scope-0-row-1') throw 'CONTEXT_TARGET_FAILED: The original component has changed; press Alt+Q again'; return null;`,
    'plugin:window|is_always_on_top': 'return false;',
  });
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/context-search`);
  const frame = page.getByRole('region', { name: 'Context search' });
  const controls = frame.getByRole('list', { name: 'Controls' }).locator('li');
  await expect(controls).toHaveCount(2);
  await expect(controls.nth(0)).toContainText('Open');
  await expect(controls.nth(1).getByRole('button', { name: 'Focus Files' })).toBeDisabled();

  // Scopes by kind and name; the first one is chosen and its rows shown with the partial note.
  const tabs = frame.getByRole('tablist', { name: 'Scopes' }).getByRole('tab');
  await expect(tabs).toHaveText(['List: Files', 'Region: Details']);
  await expect(tabs.nth(0)).toHaveAttribute('aria-selected', 'true');
  const rows = frame.getByRole('list', { name: 'Scope rows' }).locator('li');
  await expect(rows).toHaveCount(3);
  await expect(frame).toContainText('Only some components were read. The time or item limit was reached, or the application did not provide all components.');
  await screenshot(page, 'context-search-scopes');

  await controls.nth(0).getByRole('button', { name: 'Focus Open' }).click();
  await rows.nth(0).getByRole('button', { name: 'Show a.txt' }).click();
  await rows.nth(1).getByRole('button', { name: 'Show b.txt' }).click();
  await expect(frame.getByRole('alert')).toHaveText('The original component has changed; press Alt+Q again');
  expect(await calls(page, 'focus_context_element')).toEqual([{ session_id: 'ctx-1', item_id: 'control-0', keep_open: true }]);
  expect(await calls(page, 'highlight_context_element')).toEqual([
    { session_id: 'ctx-1', item_id: 'pointer-scope-0-row-0', keep_open: true, activate_target: true },
    { session_id: 'ctx-1', item_id: 'pointer-scope-0-row-1', keep_open: true, activate_target: true },
  ]);

  // Another scope: asked for by id, its rows replace the list and the note goes.
  await tabs.nth(1).click();
  await expect(rows).toHaveCount(1);
  await expect(rows.first()).toContainText('Size: 4 KB');
  await expect(tabs.nth(1)).toHaveAttribute('aria-selected', 'true');
  await expect(frame).not.toContainText('Only some components were read.');
  expect(await calls(page, 'get_context_control_scope')).toEqual([
    { session_id: 'ctx-1', scope_id: null },
    { session_id: 'ctx-1', scope_id: 'pointer-scope-1' },
  ]);
});

test('the context-search page searches the whole window when no scope was found', async ({ page }) => {
  await installBridge(page, {
    take_pending_context_session: `return state.taken ? null : (state.taken = true, ${JSON.stringify(SESSION)});`,
    get_context_inspection: `return args.kind === 'ocr'
        ? { kind: 'ocr', status: 'ready', rows: [], message: null }
        : { kind: 'controls', status: 'failed', rows: [], message: 'UI control inspection timed out.' };`,
    get_context_control_scope: `return { session_id: args.session_id, status: 'unavailable', message: 'no_suitable_container', scopes: [], scope_id: null, rows: [] };`,
  });
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/context-search`);
  const frame = page.getByRole('region', { name: 'Context search' });
  await expect(frame.getByLabel('Whole window')).toContainText('the whole window is searched');
  // The lookup's reason code is never shown as it came.
  await expect(frame).not.toContainText('no_suitable_container');
  await expect(frame).toContainText('UI control inspection timed out.');
  await expect(frame.getByRole('tablist', { name: 'Scopes' })).toHaveCount(0);
});

test('the context-search page without a session or outside the program says so', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/context-search`);
  await expect(page.getByRole('region', { name: 'Context search' })).toContainText('runs inside the Vandrelle desktop program');
  await installBridge(page, { take_pending_context_session: 'return null;' });
  await page.reload();
  await expect(page.getByRole('region', { name: 'Context search' })).toContainText('No context session');
  expect(await calls(page, 'get_context_inspection')).toEqual([]);
});

test('the hidden main page hands in its search for an odd epoch and takes it back after a restart', async ({ page }) => {
  await installBridge(page, {}, true);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('searchbox', { name: 'Search' }).fill('quarterly');
  await expect(page.getByTestId('total')).toHaveText('1 result');
  await emit(page, 'desktop-window-visibility', { label: 'main', visible: false, idle_epoch: 4, reason: 'x' });
  await emit(page, 'desktop-window-visibility', { label: 'main', visible: false, idle_epoch: null, reason: 'x' });
  await emit(page, 'desktop-window-visibility', { label: 'main', visible: false, idle_epoch: 5, reason: 'x' });
  await expect.poll(() => calls(page, 'checkpoint_hidden_main_window')).toHaveLength(1);
  const [offer] = (await calls(page, 'checkpoint_hidden_main_window')) as { epoch: number; checkpoint: { route: string; views: Record<string, { form: { text: string } }> } }[];
  expect(offer.epoch).toBe(5);
  expect(offer.checkpoint.route).toBe('/search');
  expect(offer.checkpoint.views['/search'].form.text).toBe('quarterly');
  expect(JSON.stringify(offer.checkpoint.views).length).toBeLessThanOrEqual(65_536);

  // The restarted program's new main page takes it back (once) before it reports ready.
  const restored = await page.context().newPage();
  await installBridge(restored, { take_main_window_checkpoint: `return ${JSON.stringify(offer.checkpoint)};` }, true);
  await restored.goto(`${daemon.url}/search`);
  await expect(restored.getByRole('searchbox', { name: 'Search' })).toHaveValue('quarterly');
  await expect(restored.getByTestId('total')).toHaveText('1 result');
  const order = await restored.evaluate(() => (window as unknown as { __calls: { cmd: string }[] }).__calls.map((c) => c.cmd));
  expect(order.indexOf('take_main_window_checkpoint')).toBeLessThan(order.indexOf('desktop_window_ready'));
  await screenshot(restored, 'idle-checkpoint-restored');
});

test('a hot key that moves the main page away and back keeps the typed search, also across an idle release', async ({ page }) => {
  await installBridge(page, {});
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('searchbox', { name: 'Search' }).fill('quarterly');
  await expect(page.getByTestId('total')).toHaveText('1 result');
  await emit(page, 'navigate', { route: '/quick-launcher', window_label: 'main' });
  await expect(page).toHaveURL(/\/quick-launcher$/);
  await emit(page, 'navigate', { route: '/search', window_label: 'main' });
  await expect(page.getByRole('searchbox', { name: 'Search' })).toHaveValue('quarterly');
  await expect(page.getByTestId('total')).toHaveText('1 result');

  // After an idle release a hot key's window starts at its own page; the search released with the
  // window is there when the page comes to it.
  const checkpoint = { route: '/search', views: { '/search': { form: { text: 'quarterly' } } } };
  const later = await page.context().newPage();
  await installBridge(later, { take_main_window_checkpoint: `return ${JSON.stringify(checkpoint)};` }, true);
  await later.goto(`${daemon.url}/quick-launcher`);
  await expect(later).toHaveURL(/\/quick-launcher$/);
  await expect.poll(() => calls(later, 'desktop_window_ready')).toHaveLength(1);
  await emit(later, 'navigate', { route: '/search', window_label: 'main' });
  await expect(later.getByRole('searchbox', { name: 'Search' })).toHaveValue('quarterly');
});

test('files dropped from the desktop onto the upload area are listed, read in chunks and uploaded', async ({ page }) => {
  // The stand-in hands out each file five bytes at a time, so every upload is built from chunks.
  const files: Record<string, string> = { '/drop/a.txt': 'alpha bytes here', '/drop/tree/sub/b.txt': 'beta' };
  await installBridge(page, {
    list_dropped_upload_entries: `state.listed = (state.listed || 0) + 1; return {
        files: [{ full_path: '/drop/a.txt', relative_path: 'a.txt' }, { full_path: '/drop/tree/sub/b.txt', relative_path: 'tree/sub/b.txt' }],
        directories: ['tree', 'tree/sub', 'tree/empty'],
        errors: [{ path: '/drop/fifo', error: 'Source is not a regular file or directory' }] };`,
    read_dropped_upload_file: `const all = ${JSON.stringify(files)}[args.path];
        const part = all.slice(args.offset, args.offset + Math.min(5, args.length));
        return { bytes_base64: btoa(part), eof: args.offset + part.length >= all.length };`,
  });
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('searchbox', { name: 'Search' }).fill('desk-inbox');
  await expect(page.getByTestId('total')).toHaveText('1 result');
  await page.getByRole('button', { name: 'Preview desk-inbox' }).click();
  const panel = page.getByRole('region', { name: 'Folder preview' });
  await expect(panel).toContainText('This folder is empty.');
  const zone = await panel.getByRole('group', { name: 'Upload into this folder' }).boundingBox();
  const centre = { x: zone!.x + zone!.width / 2, y: zone!.y + zone!.height / 2 };

  // A drop outside the area does nothing; over it the area lights up; inside it uploads.
  await emit(page, 'drag-drop', { paths: ['/drop/a.txt'], position: { x: 2, y: 2 } });
  await emit(page, 'drag-over', { paths: [], position: centre });
  await expect(panel.locator('.upload-zone.over')).toHaveCount(1);
  await emit(page, 'drag-drop', { paths: ['/drop/a.txt', '/drop/tree', '/drop/fifo'], position: centre });
  const results = panel.getByRole('list', { name: 'Upload results' });
  await expect(results).toContainText('success a.txt');
  await expect(results).toContainText('success tree/sub/b.txt');
  await expect(results).toContainText('failed /drop/fifo Source is not a regular file or directory');
  expect(await page.evaluate(() => (window as unknown as { __calls: { cmd: string }[] }).__calls.filter((c) => c.cmd === 'list_dropped_upload_entries').length)).toBe(1);
  expect(await calls(page, 'list_dropped_upload_entries')).toEqual([{ paths: ['/drop/a.txt', '/drop/tree', '/drop/fifo'] }]);
  expect((await calls(page, 'read_dropped_upload_file')).length).toBe(4 + 1);
  const inbox = path.join(daemon.root, 'desk-inbox');
  expect(fs.readFileSync(path.join(inbox, 'a.txt'), 'utf8')).toBe('alpha bytes here');
  expect(fs.readFileSync(path.join(inbox, 'tree', 'sub', 'b.txt'), 'utf8')).toBe('beta');
  expect(fs.statSync(path.join(inbox, 'tree', 'empty')).isDirectory()).toBe(true);
  await screenshot(page, 'desktop-drop-uploaded');
});

const DIALOG_SESSION = {
  session_id: '2',
  mode: 'dialog_search',
  title: 'Dialog Search',
  scope_path: null,
  open_paths: ['/tmp/x', '/home/u/报告'],
  message: null,
  source_app: 'gedit',
  switch_supported: true,
};
const folderRows = (paths: string[]) => paths.map((path) => ({ path, search_pinyin: '', search_pinyin_initials: '' }));

test('the context-search page lists the open folders and puts a folder or a file into the dialog', async ({ page }) => {
  await installBridge(page, {
    take_pending_context_session: `return state.taken ? null : (state.taken = true, ${JSON.stringify(DIALOG_SESSION)});`,
    get_context_inspection: `return { kind: 'ocr', status: 'ready', rows: [], message: null };`,
    list_context_open_folders: `return { session_id: args.session_id, message: args.refresh ? 'Some Dolphin tabs did not expose a full directory path through Accessibility.' : null,
        rows: ${JSON.stringify(folderRows(DIALOG_SESSION.open_paths))}.concat(args.refresh ? ${JSON.stringify(folderRows(['/srv']))} : []) };`,
    highlight_context_texts: `return args.texts.map((t) => {
        const q = args.query.trim().toLowerCase();
        if (q === 'baogao') { const at = t.indexOf('报告'); return at < 0 ? [] : [at, at + 2]; }
        const at = t.toLowerCase().indexOf(q);
        return at < 0 ? [] : [at, at + q.length];
      });`,
    apply_context_selection: `if (args.path.startsWith('/gone')) throw 'CONTEXT_TARGET_FAILED: The selected path no longer exists or is not valid.'; return null;`,
  });
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/context-search`);
  const frame = page.getByRole('region', { name: 'Context search' });
  const folders = frame.getByRole('list', { name: 'Open folders' }).locator('li');
  await expect(folders).toHaveCount(2);
  expect(await calls(page, 'list_context_open_folders')).toEqual([{ session_id: '2', refresh: false }]);

  // Chinese folder names are found by their pinyin.
  await frame.getByLabel('Search files and folders').fill('baogao');
  await expect(folders).toHaveCount(1);
  await expect(folders.first().locator('mark')).toHaveText('报告');
  await frame.getByLabel('Search files and folders').fill('');
  await expect(folders).toHaveCount(2);

  // A folder of the dialog's own is switched to; a typed file goes in with its name, confirmed.
  await folders.first().getByRole('button').click();
  await expect(frame.getByTestId('context-notice')).toHaveText('Sent to the dialog: /tmp/x');
  expect(await calls(page, 'switch_context_path')).toEqual([{ session_id: '2', path: '/tmp/x', keep_open: false }]);
  await frame.getByLabel('Path for the dialog').fill('/tmp/x/report.pdf');
  await frame.getByRole('button', { name: 'Put into dialog' }).click();
  await expect(frame.getByTestId('context-notice')).toHaveText('Sent to the dialog: /tmp/x/report.pdf');
  await frame.getByLabel('Path for the dialog').fill('/gone/x.pdf');
  await frame.getByRole('button', { name: 'Put into dialog' }).click();
  await expect(frame.getByRole('alert')).toHaveText('The selected path no longer exists or is not valid.');
  expect(await calls(page, 'apply_context_selection')).toEqual([
    { session_id: '2', path: '/tmp/x/report.pdf', is_folder: false, confirm: true, keep_open: false },
    { session_id: '2', path: '/gone/x.pdf', is_folder: false, confirm: true, keep_open: false },
  ]);

  await frame.getByRole('button', { name: 'Refresh folders' }).click();
  await expect(folders).toHaveCount(3);
  await expect(frame).toContainText('Some Dolphin tabs did not expose a full directory path through Accessibility.');
  await screenshot(page, 'context-search-dialog-folders');
});

test('the context-search page opens or locates items of a file-manager session and says why nothing can be done', async ({ page }) => {
  const search = { ...DIALOG_SESSION, session_id: '3', mode: 'search', title: 'Context Search', scope_path: '/home/u/docs', open_paths: [], switch_supported: false };
  await installBridge(page, {
    take_pending_context_session: `return state.taken ? null : (state.taken = true, ${JSON.stringify(search)});`,
    get_context_inspection: `return { kind: 'ocr', status: 'ready', rows: [], message: null };`,
    list_context_open_folders: `return { session_id: args.session_id, message: null, rows: ${JSON.stringify(folderRows(['/home/u/docs']))} };`,
    open_context_item: 'return true;',
    // Not handled by the file manager: the page asks the daemon to show it.
    locate_context_item: 'return false;',
  });
  const located = await recordLocate(page);
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/context-search`);
  const frame = page.getByRole('region', { name: 'Context search' });
  await frame.getByRole('button', { name: 'Open /home/u/docs' }).click();
  await expect(frame.getByTestId('context-notice')).toHaveText('Opened /home/u/docs');
  await frame.getByRole('button', { name: 'Locate /home/u/docs' }).click();
  await expect(frame.getByTestId('context-notice')).toHaveText('Shown /home/u/docs');
  expect(await calls(page, 'open_context_item')).toEqual([{ session_id: '3', path: '/home/u/docs', is_folder: true }]);
  expect(await calls(page, 'locate_context_item')).toEqual([{ session_id: '3', path: '/home/u/docs', is_folder: true }]);
  expect(located).toEqual(['/home/u/docs']);

  // An unsupported capture shows its message and offers no folders.
  const unsupported = { ...search, session_id: '4', mode: 'unsupported', scope_path: null, message: 'No supported Linux file manager path could be detected from the active window.' };
  const other = await page.context().newPage();
  await installBridge(other, { take_pending_context_session: `return ${JSON.stringify(unsupported)};`, get_context_inspection: `return { kind: 'ocr', status: 'ready', rows: [], message: null };` });
  await other.goto(`${daemon.url}/context-search`);
  const otherFrame = other.getByRole('region', { name: 'Context search' });
  await expect(otherFrame).toContainText('No supported Linux file manager path could be detected from the active window.');
  expect(await calls(other, 'list_context_open_folders')).toEqual([]);
});

test('the context-search page finds files and folders by name as the user types and puts the one picked into the dialog', async ({ page }) => {
  const dialogFolder = path.join(daemon.root, 'dialog');
  const session = { ...DIALOG_SESSION, session_id: '7', open_paths: [dialogFolder] };
  await installBridge(page, {
    take_pending_context_session: `return state.taken ? null : (state.taken = true, ${JSON.stringify(session)});`,
    get_context_inspection: `return { kind: 'ocr', status: 'ready', rows: [], message: null };`,
    list_context_open_folders: `return { session_id: args.session_id, message: null, rows: [{ path: 'file://${dialogFolder}/', search_pinyin: '', search_pinyin_initials: '' }] };`,
    highlight_context_texts: 'return args.texts.map(() => []);',
    apply_context_selection: `if (args.path.includes('2024')) throw 'CONTEXT_TARGET_FAILED: The file dialog refused to show its location entry.'; return null;`,
    switch_context_path: 'return null;',
  });
  const located = await recordLocate(page);
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/context-search`);
  const frame = page.getByRole('region', { name: 'Context search' });
  const box = frame.getByRole('combobox', { name: 'Search files and folders' });
  await expect(box).toBeFocused();
  // The open folder reads as a path, never as its URI.
  await expect(frame.getByRole('list', { name: 'Open folders' })).toHaveText(dialogFolder);

  // Three letters: the dialog folder's own entries first, then the rest of the index, names marked.
  await box.pressSequentially('rep');
  const hits = frame.getByRole('listbox', { name: 'Matching files and folders' }).getByRole('option');
  await expect(hits).toHaveCount(3);
  await expect(hits.nth(0)).toContainText('report-2025.txt');
  await expect(hits.nth(1)).toContainText('reports');
  await expect(hits.nth(1)).toContainText('Folder');
  await expect(hits.nth(2)).toContainText('report-2024.txt');
  await expect(hits.nth(2)).toContainText(path.join(daemon.root, 'archive'));
  await expect(hits.nth(0).locator('mark')).toHaveText('rep');
  await expect(hits.nth(0)).toHaveAttribute('aria-selected', 'true');
  await screenshot(page, 'context-search-names');

  // Arrows and Enter: the dialog's own folder is switched to, keeping the typed name there.
  await box.press('ArrowDown');
  await expect(hits.nth(1)).toHaveAttribute('aria-selected', 'true');
  await box.press('Enter');
  await expect.poll(() => calls(page, 'apply_context_selection')).toEqual([
    { session_id: '7', path: path.join(dialogFolder, 'reports'), is_folder: true, confirm: false, keep_open: false },
  ]);
  await expect(frame.getByTestId('context-notice')).toHaveText(`Sent to the dialog: ${path.join(dialogFolder, 'reports')}`);
  expect(await calls(page, 'hide_context_window')).toEqual([{}]);

  // A click on a file; the dialog refuses it: the reason in words, and what works instead.
  await hits.nth(2).click();
  await expect(frame.getByRole('alert')).toContainText('The file dialog refused to show its location entry.');
  await frame.getByRole('button', { name: 'Open the folder in a new file-manager window' }).click();
  await expect(frame.getByTestId('context-notice')).toHaveText(`Shown in a new file-manager window: ${path.join(daemon.root, 'archive', 'report-2024.txt')}`);
  expect(located).toEqual([path.join(daemon.root, 'archive', 'report-2024.txt')]);

  // The first Escape clears the search; the next closes the window.
  await box.press('Escape');
  await expect(box).toHaveValue('');
  await expect(hits).toHaveCount(0);
  await box.press('Escape');
  expect(await calls(page, 'hide_context_window')).toEqual([{}, { window_label: 'contextsearch' }]);
});

test('a window that cannot take a path says so and opens the pick in a new file-manager window', async ({ page }) => {
  const session = {
    ...DIALOG_SESSION,
    session_id: '8',
    mode: 'unsupported',
    open_paths: [],
    message: 'No supported Linux file manager path could be detected from the active window.',
  };
  await installBridge(page, {
    take_pending_context_session: `return state.taken ? null : (state.taken = true, ${JSON.stringify(session)});`,
    get_context_inspection: `return { kind: 'ocr', status: 'ready', rows: [], message: null };`,
    highlight_context_texts: 'return args.texts.map(() => []);',
  });
  const located = await recordLocate(page);
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/context-search`);
  const frame = page.getByRole('region', { name: 'Context search' });
  await expect(frame).toContainText('This window cannot take a path from here: Enter opens the file or folder in a new file-manager window.');
  await frame.getByRole('combobox', { name: 'Search files and folders' }).fill('quarterly');
  const hits = frame.getByRole('listbox', { name: 'Matching files and folders' }).getByRole('option');
  await expect(hits).toHaveCount(1);
  await frame.getByRole('combobox', { name: 'Search files and folders' }).press('Enter');
  await expect(frame.getByTestId('context-notice')).toContainText('Shown in a new file-manager window:');
  expect(located).toEqual([path.join(daemon.root, 'docs', 'quarterly-notes.txt')]);
  expect(await calls(page, 'apply_context_selection')).toEqual([]);
});

test('Escape closes the main window unless the page is using it', async ({ page }) => {
  await installBridge(page, {});
  await logIn(page, daemon.url, PASSWORD);
  const search = page.getByRole('searchbox', { name: 'Search' });
  await search.fill('quarterly');
  await search.press('Escape');
  expect(await calls(page, 'hide_context_window')).toEqual([]);
  await search.fill('');
  await search.press('Escape');
  expect(await calls(page, 'hide_context_window')).toEqual([{ window_label: 'main' }]);
});
