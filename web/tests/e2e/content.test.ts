// The content search page against a real daemon: the indexing status, the rules editor that saves
// rules and indexes with them, live updates of the count, and the stop button.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'content-pass-1';
let daemon: Daemon;

test.beforeAll(async () => {
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => {
      fs.mkdirSync(path.join(root, 'notes'));
      for (let i = 0; i < 12; i++) fs.writeFileSync(path.join(root, 'notes', `note${i}.txt`), `note number ${i}`);
      fs.writeFileSync(path.join(root, 'notes', 'page.html'), '<p>hello</p>');
      fs.writeFileSync(path.join(root, 'picture.bin'), 'binary');
    },
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

test('rules are edited and saved, the files indexed, and new files follow', async ({ page }) => {
  test.setTimeout(120_000);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Content search' }).click();
  const status = page.getByRole('region', { name: 'Indexing status' });
  // A fresh installation has no rule: nothing to index.
  await expect(status.getByRole('status')).toHaveText('No files need to be processed. Content rules update completed.');
  await expect(status.getByTestId('searchable-files')).toHaveText('0');
  await expect(status.getByRole('button', { name: 'Stop indexing' })).toBeDisabled();

  // The default profile maps the six default extensions.
  const form = page.getByRole('form', { name: 'Content rules' });
  const map = form.getByRole('table', { name: 'Extensions of Default' });
  await expect(map.getByRole('textbox', { name: 'Extension' })).toHaveCount(6);

  // One rule for every file: the .txt and .html files get readers, the .bin file none.
  await form.getByRole('button', { name: 'Add rule' }).click();
  await expect(form.getByRole('listitem', { name: 'Rule 1' }).getByLabel('Name pattern')).toHaveValue('*');
  await form.getByRole('button', { name: 'Save rules and index' }).click();
  await expect(form.getByRole('status')).toHaveText('The rules were saved and the files indexed.', { timeout: 60_000 });
  await expect(status.getByTestId('searchable-files')).toHaveText('13', { timeout: 10_000 });
  await expect(status.getByRole('status')).toHaveText('Content rules update completed successfully.');
  const saved = JSON.parse(fs.readFileSync(path.join(daemon.dir, 'config', 'rules.json'), 'utf8'));
  expect(saved.rules).toHaveLength(1);
  await screenshot(page, 'content-rules');

  // A file written on disk is indexed by the live updates; removing the html extension and saving
  // takes the html file out.
  fs.writeFileSync(path.join(daemon.root, 'notes', 'fresh.txt'), 'fresh text');
  await expect(status.getByTestId('searchable-files')).toHaveText('14', { timeout: 15_000 });
  // The default rows: txt, docx, xlsx, pptx, pdf, html.
  await expect(map.getByRole('textbox', { name: 'Extension' }).nth(5)).toHaveValue('html');
  await map.getByRole('button', { name: 'Remove' }).nth(5).click();
  await form.getByRole('button', { name: 'Save rules and index' }).click();
  await expect(status.getByTestId('searchable-files')).toHaveText('13', { timeout: 60_000 });
  const after = JSON.parse(fs.readFileSync(path.join(daemon.dir, 'config', 'rules.json'), 'utf8'));
  expect(after.ext_handler_profiles[0].ext_handler_map.map((e: { ext: string }) => e.ext)).toEqual(['txt', 'docx', 'xlsx', 'pptx', 'pdf']);
});

test('a profile added in the editor is named, given extensions and chosen by a rule; a removed rule is gone', async ({ page }) => {
  test.setTimeout(120_000);
  const saved = () => JSON.parse(fs.readFileSync(path.join(daemon.dir, 'config', 'rules.json'), 'utf8'));
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Content search' }).click();
  const form = page.getByRole('form', { name: 'Content rules' });
  const save = form.getByRole('button', { name: 'Save rules and index' });
  await expect(save).toBeEnabled();
  const before = await form.locator('.rule-list > li').count();
  const profilesBefore = await form.getByRole('textbox', { name: 'Profile name' }).count();

  await form.getByRole('button', { name: 'Add profile' }).click();
  await form.getByRole('textbox', { name: 'Profile name' }).nth(profilesBefore).fill('Notes');
  const notesMap = form.getByRole('table', { name: 'Extensions of Notes' });
  await notesMap.getByRole('button', { name: 'Add extension' }).click();
  await notesMap.getByRole('textbox', { name: 'Extension' }).fill('txt');
  await form.getByRole('button', { name: 'Add rule' }).click();
  const rule = form.getByRole('listitem', { name: `Rule ${before + 1}` });
  await rule.getByLabel('Path contains').fill(path.join(daemon.root, 'notes'));
  await rule.getByLabel('Profile').selectOption('Notes');
  await save.click();
  await expect.poll(() => saved().rules.length, { timeout: 60_000 }).toBe(before + 1);
  const written = saved();
  expect(written.rules[before]).toMatchObject({ search_content: '*', handler_profile: 'Notes', path: path.join(daemon.root, 'notes') });
  // A rule without a path filter is stored without one, not with an empty text.
  for (const r of written.rules.slice(0, before)) expect(r.path ?? null).toBeNull();
  expect(written.ext_handler_profiles[profilesBefore]).toEqual({ name: 'Notes', ext_handler_map: [{ ext: 'txt', handler: 'text_handler' }] });
  // The editor shows the rules read back from the server.
  await expect(save).toBeEnabled({ timeout: 60_000 });
  await expect(rule.getByLabel('Profile')).toHaveValue('Notes');

  await rule.getByRole('button', { name: 'Remove rule' }).click();
  await expect(form.locator('.rule-list > li')).toHaveCount(before);
  await save.click();
  await expect.poll(() => saved().rules.length, { timeout: 60_000 }).toBe(before);
  expect(saved().ext_handler_profiles.map((p: { name: string }) => p.name)).toContain('Notes');
  await expect(save).toBeEnabled({ timeout: 60_000 });
});

test('the stop button asks the server to stop a running indexing', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  // A long run is hard to catch on a small tree: the status route is answered here as a running one.
  let stopped = false;
  await page.route('**/api/content_status', (route) =>
    route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({
        cancel_requested: stopped,
        current_file_count: 40,
        indexing: true,
        message: stopped ? 'Content rules update stopped.' : 'Processing files: 40/100 (40.0%)',
        searchable_files: 40,
        start_time: 1,
        total_file_count: 100,
      }),
    }),
  );
  // The answered status turns to "stopped" only once the stop request went out, so a status poll
  // between the steps below can never hide the button before it is clicked.
  const stopCalls: string[] = [];
  await page.route('**/api/content_index_stop', (route) => {
    stopCalls.push(route.request().method());
    stopped = true;
    return route.continue();
  });
  await page.goto(`${daemon.url}/content-search`);
  const status = page.getByRole('region', { name: 'Indexing status' });
  await expect(status.getByRole('status')).toHaveText('Processing files: 40/100 (40.0%)');
  await expect(status.getByRole('progressbar', { name: 'Indexing progress' })).toHaveAttribute('value', '40');
  await status.getByRole('button', { name: 'Stop indexing' }).click();
  await expect(status.getByRole('button', { name: 'Stopping…' })).toBeDisabled();
  await expect(status.getByRole('status')).toHaveText('Content rules update stopped.');
  expect(stopCalls).toEqual(['POST']);
});
