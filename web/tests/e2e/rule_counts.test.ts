// The rules pages say how many files each rule's types match, before and after a save, against a
// real daemon over real material nobody here wrote (freedesktop sounds, GNOME and MATE
// backgrounds, Debian's documents): the audio defaults (mp3, mp4) match none of a folder of OGA and
// WAV recordings, and the page says so instead of "being indexed"; the visual defaults skip a WebP
// picture until the profile lists its type; the content rules count their text files.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Locator } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';

const PASSWORD = 'rule-counts-pass-1';
const REAL = {
  alarm: '/usr/share/sounds/freedesktop/stereo/alarm-clock-elapsed.oga',
  bell: '/usr/share/sounds/freedesktop/stereo/bell.oga',
  webp: '/usr/share/backgrounds/gnome/adwaita-l.webp',
  png: '/usr/share/backgrounds/mate/abstract/Flow.png',
};
let daemon: Daemon;

test.beforeAll(async () => {
  daemon = await startDaemon({
    password: PASSWORD,
    tree: (root) => {
      const sounds = path.join(root, 'sounds');
      fs.mkdirSync(sounds);
      fs.copyFileSync(REAL.alarm, path.join(sounds, 'alarm.oga'));
      fs.copyFileSync(REAL.bell, path.join(sounds, 'bell.oga'));
      execFileSync('sox', [REAL.alarm, path.join(sounds, 'alarm.wav')], { stdio: 'ignore' });
      const pictures = path.join(root, 'pictures');
      fs.mkdirSync(pictures);
      fs.copyFileSync(REAL.webp, path.join(pictures, 'adwaita.webp'));
      fs.copyFileSync(REAL.png, path.join(pictures, 'flow.png'));
      const docs = path.join(root, 'docs');
      fs.mkdirSync(docs);
      for (const pkg of ['dpkg', 'bash', 'coreutils']) {
        const from = path.join('/usr/share/doc', pkg, 'copyright');
        if (fs.existsSync(from)) fs.copyFileSync(from, path.join(docs, `${pkg}.txt`));
      }
    },
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
});

const line = (rule: Locator) => rule.getByTestId('rule-matches');

test('the audio defaults match no OGA or WAV recording, and the page says so', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const form = page.getByRole('region', { name: 'Audio index' }).getByRole('form', { name: 'Audio rules' });
  await form.getByRole('button', { name: 'Add audio rule' }).click();
  const rule = form.getByRole('listitem', { name: 'Audio rule 1' });
  await rule.getByLabel('Path contains').fill(path.join(daemon.root, 'sounds'));
  await expect(line(rule)).toHaveText('Its types (mp3, mp4) match none of the files its pattern finds.');
  await expect(form.getByTestId('rules-total')).toHaveText('Together the rules select no file: the audio index stays empty.');
  await form.getByRole('button', { name: 'Save audio rules' }).click();
  await expect(form.getByRole('status')).toHaveText(
    'The audio rules were saved, but they select no file, so nothing is indexed: add the extensions of your recordings to the profile.',
  );
  await screenshot(page, 'rule-counts-audio-none');

  // The profile takes the recordings' types: the count follows the edit, before any save.
  const exts = form.getByRole('list', { name: 'Audio extensions of Default' });
  for (const ext of ['oga', 'wav']) {
    await exts.getByRole('button', { name: 'Add extension' }).click();
    await exts.getByRole('textbox', { name: 'Extension' }).last().fill(ext);
  }
  await expect(line(rule)).toHaveText('Its types (mp3, mp4, oga, wav) match 3 files.');
  await expect(form.getByTestId('rules-total')).toHaveText('Together the rules select 3 files.');
  await form.getByRole('button', { name: 'Save audio rules' }).click();
  await expect(form.getByRole('status')).toHaveText('The audio rules were saved; the files they select are being indexed.');
});

test('the visual defaults skip a WebP picture, and the count says so until the profile lists it', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Settings' }).click();
  const form = page.getByRole('region', { name: 'Visual index' }).getByRole('form', { name: 'Visual rules' });
  const map = form.getByRole('table', { name: 'Visual extensions of Default' });
  for (const pattern of ['*.webp', '*.png']) {
    await form.getByRole('button', { name: 'Add rule' }).click();
    await form.getByRole('listitem').last().getByLabel('Name pattern').fill(pattern);
  }
  const types = async () => (await map.getByRole('textbox', { name: 'Extension' }).evaluateAll((inputs) => inputs.map((i) => (i as HTMLInputElement).value))).join(', ');
  const webp = form.getByRole('listitem', { name: 'Visual rule 1' });
  const png = form.getByRole('listitem', { name: 'Visual rule 2' });
  const defaults = await types();
  expect(defaults).not.toContain('webp');
  await expect(line(webp)).toHaveText(`Its types (${defaults}) match none of the files its pattern finds.`);
  await expect(line(png)).toHaveText(`Its types (${defaults}) match 1 file.`);
  await expect(form.getByTestId('rules-total')).toHaveText('Together the rules select 1 file.');
  await screenshot(page, 'rule-counts-visual');

  await map.getByRole('button', { name: 'Add extension' }).click();
  await map.getByRole('textbox', { name: 'Extension' }).last().fill('webp');
  await expect(line(webp)).toHaveText(`Its types (${defaults}, webp) match 1 file.`);
  await expect(form.getByTestId('rules-total')).toHaveText('Together the rules select 2 files.');
});

test('the content rules count the text files their pattern finds', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Content search' }).click();
  const form = page.getByRole('form', { name: 'Content rules' });
  await form.getByRole('button', { name: 'Add rule' }).click();
  const rule = form.getByRole('listitem', { name: 'Rule 1' });
  const docs = fs.readdirSync(path.join(daemon.root, 'docs')).length;
  await expect(line(rule)).toHaveText(/^Its types \(.*\btxt\b.*\) match \d+ files?\.$/);
  // Every file of the tree has a type the content profile reads but the pictures and sounds.
  await rule.getByLabel('Path contains').fill(path.join(daemon.root, 'docs'));
  await expect(line(rule)).toHaveText(new RegExp(`match ${docs} files?\\.$`));
  await rule.getByLabel('Name pattern').fill('no-such-name*');
  await expect(line(rule)).toHaveText(/match none of the files its pattern finds\.$/);
});
