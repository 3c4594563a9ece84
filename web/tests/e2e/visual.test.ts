// The settings page's visual index panel against a real daemon: rules saved from the editor select
// a folder of pictures, the indexed count reaches it, and a second, larger run is stopped with the
// stop button.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { apiToken, startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'visual-pass-1';
let daemon: Daemon;

// Pictures made by ffmpeg's test source: every frame differs, so each has descriptors of its own.
function pictures(folder: string, prefix: string, count: number, size: string, ext: string): void {
  fs.mkdirSync(folder, { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=5`, '-frames:v', String(count),
    path.join(folder, `${prefix}_%03d.${ext}`)]);
}

test.beforeAll(async () => {
  test.setTimeout(120_000);
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => {
      pictures(path.join(root, 'album'), 'a', 8, '320x240', 'png');
      pictures(path.join(root, 'bulk'), 'b', 600, '1280x720', 'jpg');
      fs.writeFileSync(path.join(root, 'album', 'notes.txt'), 'not a picture');
    },
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

async function visualStatus(token: string): Promise<{ indexing: boolean; ready_files: number; current_file_count: number; total_file_count: number }> {
  const reply = await fetch(`${daemon.url}/api/visual_status`, { headers: { Authorization: token } });
  return reply.json();
}

test('rules saved in the panel index the selected pictures, and the stop button stops a run', async ({ page }) => {
  test.setTimeout(240_000);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const panel = page.getByRole('region', { name: 'Visual index' });
  const status = panel.getByRole('region', { name: 'Visual index status' });
  await expect(status.getByRole('status')).toHaveText(
    'Visual search backend is available. Video frame extraction uses ffmpeg when video files are indexed or queried.',
  );
  await expect(status.getByTestId('visual-ready-files')).toHaveText('0');
  await expect(status.getByRole('button', { name: 'Stop visual indexing' })).toBeDisabled();

  // The defaults: one profile with png, jpg, jpeg and mp4.
  const form = panel.getByRole('form', { name: 'Visual rules' });
  const map = form.getByRole('table', { name: 'Visual extensions of Default' });
  await expect(map.getByRole('textbox', { name: 'Extension' })).toHaveCount(4);
  await expect(map.getByRole('textbox', { name: 'Extension' }).first()).toHaveValue('png');

  // A rule for the album's pictures only.
  await form.getByRole('button', { name: 'Add rule' }).click();
  await form.getByRole('listitem', { name: 'Visual rule 1' }).getByLabel('Name pattern').fill('a_*');
  await form.getByRole('button', { name: 'Save visual rules' }).click();
  await expect(form.getByRole('status')).toHaveText('The visual rules were saved; indexing started.');
  await expect(status.getByTestId('visual-ready-files')).toHaveText('8', { timeout: 60_000 });
  await expect(status.getByRole('status')).toHaveText(/^Visual search backend is available/);
  const saved = JSON.parse(fs.readFileSync(path.join(daemon.dir, 'config', 'visual_rules.json'), 'utf8'));
  expect(saved.rules).toHaveLength(1);
  expect(saved.rules[0].search_content).toBe('a_*');
  await screenshot(page, 'visual-index');

  // A second run over every picture: stopped from the panel while it runs.
  await form.getByRole('listitem', { name: 'Visual rule 1' }).getByLabel('Name pattern').fill('*');
  await form.getByRole('button', { name: 'Save visual rules' }).click();
  const stop = status.getByRole('button', { name: 'Stop visual indexing' });
  await expect(stop).toBeEnabled({ timeout: 30_000 });
  await stop.click();
  await expect(status.getByRole('button', { name: /Stop visual indexing|Stopping…/ })).toBeDisabled({ timeout: 60_000 });
  const token = await apiToken(daemon, PASSWORD);
  await expect.poll(async () => (await visualStatus(token)).indexing, { timeout: 60_000 }).toBe(false);
  const after = await visualStatus(token);
  expect(after.total_file_count).toBe(600);
  expect(after.current_file_count).toBeLessThan(after.total_file_count);
  expect(after.ready_files).toBeLessThan(608);
  await expect(status.getByTestId('visual-ready-files')).toHaveText(String(after.ready_files));
});
