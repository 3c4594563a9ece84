// The audio index panel in the settings against a real daemon over generated media (sox makes the
// sounds, ffmpeg encodes them): saving rules for the folder indexes its files, the status follows,
// and a removed file leaves the index.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'audio-pass-1';
let daemon: Daemon;

function run(program: string, args: string[]): void {
  execFileSync(program, args, { stdio: 'ignore' });
}

test.beforeAll(async () => {
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => {
      const music = path.join(root, 'music');
      fs.mkdirSync(music);
      const wav = path.join(root, 'sweep.wav');
      run('sox', ['-n', '-r', '22050', '-c', '1', wav, 'synth', '6', 'sine', '300-3000', 'vol', '0.6']);
      for (const name of ['one.mp3', 'two.mp3']) run('ffmpeg', ['-loglevel', 'error', '-y', '-i', wav, path.join(music, name)]);
      run('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=red:s=64x64:d=6', '-i', wav, '-c:v', 'mpeg4', '-c:a', 'aac', '-shortest', path.join(music, 'clip.mp4')]);
      fs.rmSync(wav);
      fs.writeFileSync(path.join(music, 'notes.txt'), 'not media');
    },
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

test('saving audio rules indexes the folder and the status follows the disk', async ({ page }) => {
  test.setTimeout(180_000);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const panel = page.getByRole('region', { name: 'Audio index' });
  await expect(panel.getByTestId('audio-ffmpeg')).toHaveText('found');
  await expect(panel.getByTestId('audio-ready_files')).toHaveText('0');
  await expect(panel.getByTestId('audio-rules')).toHaveText('0');
  await expect(panel.getByRole('button', { name: 'Stop audio indexing' })).toBeDisabled();

  // The defaults list mp3 and mp4; one rule for every file of the folder.
  const form = panel.getByRole('form', { name: 'Audio rules' });
  const exts = form.getByRole('list', { name: 'Audio extensions of Default' }).getByRole('textbox', { name: 'Extension' });
  await expect(exts).toHaveCount(2);
  await form.getByRole('button', { name: 'Add audio rule' }).click();
  await form.getByRole('listitem', { name: 'Audio rule 1' }).getByLabel('Path contains').fill(path.join(daemon.root, 'music'));
  await form.getByRole('button', { name: 'Save audio rules' }).click();
  await expect(form.getByRole('status')).toHaveText('The audio rules were saved; the files they select are being indexed.');
  await expect(panel.getByTestId('audio-ready_files')).toHaveText('3', { timeout: 120_000 });
  await expect(panel.getByTestId('audio-pending_files')).toHaveText('0');
  await expect(panel.getByTestId('audio-rules')).toHaveText('1');
  await expect(panel.getByTestId('audio-state')).toHaveText('Idle.');
  expect(Number(await panel.getByTestId('audio-descriptor_rows').textContent())).toBeGreaterThan(0);
  const saved = JSON.parse(fs.readFileSync(path.join(daemon.dir, 'config', 'audio_rules.json'), 'utf8'));
  expect(saved.rules).toHaveLength(1);
  await screenshot(page, 'audio-index');

  fs.rmSync(path.join(daemon.root, 'music', 'two.mp3'));
  await expect(panel.getByTestId('audio-ready_files')).toHaveText('2', { timeout: 30_000 });
});
