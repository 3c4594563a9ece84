// The audio search page against a real daemon: two generated tracks (sox chirps drawn from a fixed
// seed, encoded to MP3 by ffmpeg) are indexed, an excerpt of one is cut with ffmpeg, and the page
// uploads it and shows that track first with the time the excerpt starts at.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { apiPost, apiToken, rng, startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'audio-search-pass-1';
let daemon: Daemon;
let work: string;

function run(program: string, args: string[]): void {
  execFileSync(program, args, { stdio: 'ignore' });
}

// 60 s of 5 s segments, each two chirps between frequencies of the seeded sequence.
function makeTrack(dir: string, name: string, next: () => number, out: string): void {
  const segments: string[] = [];
  for (let s = 0; s < 12; s++) {
    const f = () => String(150 + Math.floor(next() * 5800));
    const seg = path.join(dir, `${name}-${100 + s}.wav`);
    run('sox', ['-n', '-r', '22050', '-c', '1', seg, 'synth', '5', 'sine', `${f()}-${f()}`, 'sine', `${f()}-${f()}`, 'tremolo', String(2 + (s % 7)), '60', 'vol', '0.4']);
    segments.push(seg);
  }
  const joined = path.join(dir, `${name}.wav`);
  run('sox', [...segments, joined]);
  run('ffmpeg', ['-loglevel', 'error', '-y', '-i', joined, out]);
}

test.beforeAll(async () => {
  test.setTimeout(240_000);
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => {
      const music = path.join(root, 'music');
      fs.mkdirSync(music);
      work = fs.mkdtempSync(path.join(path.dirname(root), 'clips-'));
      const next = rng(52);
      makeTrack(work, 'first', next, path.join(music, 'first.mp3'));
      makeTrack(work, 'second', next, path.join(music, 'second.mp3'));
      run('ffmpeg', ['-loglevel', 'error', '-y', '-ss', '20', '-t', '15', '-i', path.join(music, 'second.mp3'), '-ac', '1', '-ar', '22050', path.join(work, 'excerpt.wav')]);
    },
  });
  const token = await apiToken(daemon, PASSWORD);
  const audio = [{ ext: 'mp3', handler: 'audio_handler' }];
  await apiPost(daemon, token, '/api/audio_rules', {
    rules: [{ mode: 'wildcard', search_content: '*', case_sensitive: false, search_by: 'name', sort_by: 'name', sort_asc: true, start: 0, end: 0, kind: 0 }],
    ext_handler_map: audio,
    ext_handler_profiles: [{ name: 'Default', ext_handler_map: audio }],
  });
  // Bounded wait until both tracks are indexed.
  for (let i = 0; i < 600; i++) {
    const reply = await fetch(`${daemon.url}/api/audio_status`, { headers: { Authorization: token } });
    const status = (await reply.json()) as { ready_files: number; pending_files: number; indexing: boolean };
    if (status.ready_files === 2 && status.pending_files === 0 && !status.indexing) break;
    await new Promise((r) => setTimeout(r, 200));
  }
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

test('an excerpt finds its track first with its start time, and a short clip is refused', async ({ page }) => {
  test.setTimeout(180_000);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Audio search' }).click();
  const form = page.getByRole('form', { name: 'Audio search' });
  await form.getByLabel('Recording').setInputFiles(path.join(work, 'excerpt.wav'));
  await form.getByRole('button', { name: 'Search audio' }).click();

  const first = page.getByRole('listitem', { name: 'Audio hit 1' });
  await expect(first.getByTestId('audio-hit-path')).toHaveText(/second\.mp3$/, { timeout: 120_000 });
  const startMs = Number(await first.getByTestId('audio-hit-start').getAttribute('data-ms'));
  expect(Math.abs(startMs - 20_000)).toBeLessThanOrEqual(100);
  await expect(first.getByTestId('audio-hit-start')).toHaveText(/^0:(19|20)\.\d{3}$/);
  expect(Math.abs(Number(await first.getByTestId('audio-hit-scale').textContent()) - 1)).toBeLessThan(0.02);
  await expect(page.getByTestId('audio-track-0').getByTestId('audio-track-state')).toHaveText('ready');
  await expect(page.getByRole('region', { name: 'Sampling plan' })).toContainText('Track 0: 0:00.000 – 0:15.000, 18 checkpoints');
  await screenshot(page, 'audio-search');

  // Only the first 3 s of the clip: the page says before sending that 5 s is the least it takes.
  await page.locator('summary', { hasText: 'Options' }).click();
  await form.getByLabel('Range start (ms)').fill('0');
  await form.getByLabel('Range end (ms)').fill('3000');
  await expect(page.getByTestId('audio-minimum')).toHaveClass(/error/);
  await form.getByRole('button', { name: 'Search audio' }).click();
  await expect(page.getByRole('alert')).toHaveText('The clip range is shorter than 5 seconds; the search needs at least 5 seconds.');
});
