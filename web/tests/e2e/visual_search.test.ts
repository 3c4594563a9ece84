// The visual search page against a real daemon: pictures and a slideshow video indexed through the
// visual rules, then a crop of one picture dropped into the form finds that picture first, a clip
// cut from the video lists the video with its passage and the query frames, and a slow query is
// cancelled from the page.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from '@playwright/test';
import { apiPost, apiToken, rng, startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'visual-search-pass-1';
const PICTURES = 20;
let daemon: Daemon;
let queries: string;

// A picture of smooth random texture with a few boxes: every one has descriptors of its own, as
// photographs do. Written as PPM and turned into PNG by ffmpeg.
function picture(file: string, seed: number, w = 480, h = 360): void {
  const random = rng(seed);
  const pixels = new Float64Array(w * h * 3);
  for (const cell of [48, 16, 6]) {
    const gw = Math.ceil(w / cell) + 2;
    const gh = Math.ceil(h / cell) + 2;
    const grid = Array.from({ length: gw * gh * 3 }, () => random() * 255);
    for (let y = 0; y < h; y++) {
      const gy = y / cell;
      const y0 = Math.floor(gy);
      const fy = gy - y0;
      for (let x = 0; x < w; x++) {
        const gx = x / cell;
        const x0 = Math.floor(gx);
        const fx = gx - x0;
        for (let c = 0; c < 3; c++) {
          const at = (xx: number, yy: number) => grid[(yy * gw + xx) * 3 + c];
          const v = (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) + (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
          pixels[(y * w + x) * 3 + c] += v / 3;
        }
      }
    }
  }
  for (let b = 0; b < 12; b++) {
    const x0 = Math.floor(random() * (w - 40));
    const y0 = Math.floor(random() * (h - 40));
    const bw = 10 + Math.floor(random() * 80);
    const bh = 10 + Math.floor(random() * 80);
    const color = [random() * 255, random() * 255, random() * 255];
    for (let y = y0; y < Math.min(h, y0 + bh); y++)
      for (let x = x0; x < Math.min(w, x0 + bw); x++) for (let c = 0; c < 3; c++) pixels[(y * w + x) * 3 + c] = color[c];
  }
  const ppm = Buffer.concat([Buffer.from(`P6 ${w} ${h} 255\n`), Buffer.from(Uint8Array.from(pixels, (v) => Math.min(255, Math.round(v))))]);
  const temp = `${file}.ppm`;
  fs.writeFileSync(temp, ppm);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', temp, file]);
  fs.rmSync(temp);
}

test.beforeAll(async () => {
  test.setTimeout(300_000);
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => {
      const album = path.join(root, 'album');
      fs.mkdirSync(album);
      for (let i = 0; i < PICTURES; i++) picture(path.join(album, `p${i}.png`), 1000 + i);
      // A slideshow: 12 pictures, 2 s each, a key frame at every slide.
      const slides = fs.mkdtempSync(path.join(root, '..', 'slides-'));
      for (let i = 0; i < 12; i++) picture(path.join(slides, `s${String(i).padStart(3, '0')}.png`), 5000 + i);
      fs.mkdirSync(path.join(root, 'video'));
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-framerate', '0.5', '-i', path.join(slides, 's%03d.png'), '-r', '10', '-g', '20',
        '-c:v', 'libx264', '-pix_fmt', 'yuv420p', path.join(root, 'video', 'show.mp4')]);
    },
  });
  queries = fs.mkdtempSync(path.join(daemon.dir, 'queries-'));
  const token = await apiToken(daemon, PASSWORD);
  await apiPost(daemon, token, '/api/visual_rules', {
    rules: [{ mode: 'wildcard', search_content: '*', case_sensitive: false, search_by: 'name', sort_by: 'name', sort_asc: true, start: 0, end: 0, kind: 0 }],
    ext_handler_map: [
      { ext: 'png', handler: 'vision_handler' },
      { ext: 'mp4', handler: 'vision_handler' },
    ],
  });
  for (let waited = 0; ; waited += 500) {
    const reply = await fetch(`${daemon.url}/api/visual_status`, { headers: { Authorization: token } });
    const status = (await reply.json()) as { indexing: boolean; ready_files: number };
    if (!status.indexing && status.ready_files === PICTURES + 1) break;
    if (waited > 240_000) throw new Error(`indexing did not finish: ${JSON.stringify(status)}`);
    await new Promise((r) => setTimeout(r, 500));
  }
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

test('a crop of a picture finds that picture first', async ({ page }) => {
  const crop = path.join(queries, 'crop.jpg');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', path.join(daemon.root, 'album', 'p7.png'), '-vf', 'crop=288:216:96:72', crop]);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Visual search' }).click();
  const form = page.getByRole('form', { name: 'Visual search query' });
  await form.getByLabel('Query file').setInputFiles(crop);
  await form.getByLabel('Results').fill('1');
  await form.getByRole('button', { name: 'Search' }).click();
  const results = page.getByRole('region', { name: 'Visual search results' });
  await expect(results.getByTestId('visual-total')).toHaveText('1 match', { timeout: 60_000 });
  const first = results.getByTestId('visual-hit').first();
  await expect(first.getByTestId('visual-hit-path')).toHaveText(path.join(daemon.root, 'album', 'p7.png'));
  await expect(first.getByRole('img', { name: 'Preview of p7.png' })).toBeVisible();
  await screenshot(page, 'visual-search-picture');

  // The hit has the row actions: its bytes download as they are on disk.
  const [download] = await Promise.all([page.waitForEvent('download'), first.getByRole('button', { name: 'Download p7.png' }).click()]);
  expect(fs.readFileSync(await download.path()).equals(fs.readFileSync(path.join(daemon.root, 'album', 'p7.png')))).toBe(true);
  await expect(first.getByRole('button', { name: 'Find similar pictures: p7.png' })).toBeVisible();
  // The preview is a thumbnail; it opens large (the picture itself), and Escape closes it.
  const thumb = first.getByRole('img', { name: 'Preview of p7.png' });
  expect((await thumb.boundingBox())!.width).toBeLessThanOrEqual(96);
  await first.getByRole('button', { name: 'Show p7.png large' }).click();
  const large = page.getByRole('dialog', { name: 'Preview of p7.png' });
  await expect(large).toBeVisible();
  await expect.poll(() => large.locator('img').evaluate((img: HTMLImageElement) => img.naturalWidth)).toBe(480);
  await screenshot(page, 'visual-search-large');
  await page.keyboard.press('Escape');
  await expect(large).toBeHidden();
});

// With a video query the table has all its columns: at 1280 px it still fits the window, and at
// 390 px its rows stack.
test('the hit table fits the window at 1280 px and stacks at 390 px', async ({ page }) => {
  const clip = path.join(queries, 'fit.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-ss', '2', '-t', '6', '-i', path.join(daemon.root, 'video', 'show.mp4'), '-c:v', 'libx264', '-g', '10', clip]);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Visual search' }).click();
  const form = page.getByRole('form', { name: 'Visual search query' });
  await form.getByLabel('Query file').setInputFiles(clip);
  await form.getByLabel('Results').fill('20');
  await form.getByRole('button', { name: 'Search' }).click();
  const table = page.getByRole('table', { name: 'Visual matches' });
  await expect(table).toBeVisible({ timeout: 120_000 });
  const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  expect(await overflow()).toBeLessThanOrEqual(0);
  expect((await table.boundingBox())!.width).toBeLessThanOrEqual(1280);
  await screenshot(page, 'visual-search-1280');
  await page.setViewportSize({ width: 390, height: 844 });
  expect(await overflow()).toBeLessThanOrEqual(0);
  await screenshot(page, 'visual-search-390');
});

test('a clip of the video lists the video with its passage and the query frames', async ({ page }) => {
  const clip = path.join(queries, 'clip.mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-ss', '12', '-t', '6', '-i', path.join(daemon.root, 'video', 'show.mp4'), '-c:v', 'libx264', '-g', '10', clip]);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Visual search' }).click();
  const form = page.getByRole('form', { name: 'Visual search query' });
  await form.getByLabel('Query file').setInputFiles(clip);
  // Every file of a store this small is near every descriptor of the clip, so the pictures match
  // by chance too: all files are listed, and the video must be among them with its passage.
  await form.getByLabel('Results').fill('100');
  await form.getByRole('button', { name: 'Search' }).click();
  const results = page.getByRole('region', { name: 'Visual search results' });
  await expect(results).toBeVisible({ timeout: 120_000 });
  const video = results
    .getByRole('table', { name: 'Visual matches' })
    .getByTestId('visual-hit')
    .filter({ has: page.getByTestId('visual-hit-path').getByText(path.join(daemon.root, 'video', 'show.mp4')) });
  await expect(video).toHaveCount(1);
  await expect(video.getByTestId('visual-hit-passage')).toHaveText(/^\d+\.\d s – \d+\.\d s$/);
  const frames = results.getByRole('region', { name: 'Query frames' });
  await expect(frames.getByRole('region', { name: /^Query frame \d+$/ }).first()).toBeVisible();
  await expect(frames.getByRole('img', { name: 'Query frame 1' })).toBeVisible();
  await screenshot(page, 'visual-search-video');
});

test('a slow query is cancelled from the page', async ({ page }) => {
  const long = path.join(queries, 'long.mp4');
  // Large frames, a key frame every 2 s: ten frames of thousands of descriptors keep it busy.
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=10', '-t', '30', '-c:v', 'libx264',
    '-g', '20', '-pix_fmt', 'yuv420p', long]);
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Visual search' }).click();
  const form = page.getByRole('form', { name: 'Visual search query' });
  await form.getByLabel('Query file').setInputFiles(long);
  await form.getByRole('button', { name: 'Search' }).click();
  await expect(page.getByRole('status', { name: 'Visual search progress' })).toHaveText(/Extracting video frames|Describing|Searching/, {
    timeout: 30_000,
  });
  await form.getByRole('button', { name: 'Cancel' }).click();
  await expect(page.getByRole('alert')).toHaveText('The visual search was cancelled.');
  await expect(form.getByRole('button', { name: 'Search' })).toBeEnabled();
});
