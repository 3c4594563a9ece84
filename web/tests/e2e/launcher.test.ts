// The quick launcher and the launcher panel against a real daemon on a virtual display (CTest runs
// this suite inside xvfb-run; the daemon inherits the display): an icon theme of solid colours is
// written for the daemon and selected through GTK's settings file, so icons are checked by colour.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, type Locator } from '@playwright/test';
import { startDaemon, type Daemon } from './daemon';
import { logIn, screenshot } from './pages';
import { png } from './png';

const PASSWORD = 'launcher-web-1';
let daemon: Daemon;
let xdg: string;

// A solid RGBA PNG of side x side pixels.
function solidPng(side: number, rgb: [number, number, number]): Buffer {
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: side }, () => [...rgb, 255]).flat())]);
  return png(side, side, 6, Buffer.concat(Array.from({ length: side }, () => row)));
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

test.beforeAll(async () => {
  test.setTimeout(120_000);
  xdg = fs.mkdtempSync('/tmp/vandrelle-web-xdg-');
  const theme = path.join(xdg, 'data', 'icons', 'vtest');
  for (const dir of ['32x32/apps', '32x32/mimetypes', '32x32/places']) fs.mkdirSync(path.join(theme, dir), { recursive: true });
  fs.writeFileSync(
    path.join(theme, 'index.theme'),
    '[Icon Theme]\nName=vtest\nInherits=hicolor\nDirectories=32x32/apps,32x32/mimetypes,32x32/places\n\n' +
      '[32x32/apps]\nSize=32\nType=Fixed\n\n[32x32/mimetypes]\nSize=32\nType=Fixed\n\n[32x32/places]\nSize=32\nType=Fixed\n',
  );
  fs.writeFileSync(path.join(theme, '32x32/apps/editor-app.png'), solidPng(32, [20, 20, 220]));
  fs.writeFileSync(path.join(theme, '32x32/mimetypes/text-plain.png'), solidPng(32, [220, 20, 20]));
  fs.writeFileSync(path.join(theme, '32x32/mimetypes/inode-directory.png'), solidPng(32, [20, 200, 20]));
  fs.mkdirSync(path.join(xdg, 'config', 'gtk-3.0'), { recursive: true });
  fs.writeFileSync(path.join(xdg, 'config', 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-icon-theme-name=vtest\n');
  // The application folders are the test's own (the machine's menu entries would be found by their
  // names too); the toolkit still finds the system's file types and icons through links.
  const dirs = path.join(xdg, 'dirs');
  fs.mkdirSync(path.join(dirs, 'applications'), { recursive: true });
  fs.symlinkSync('/usr/share/mime', path.join(dirs, 'mime'));
  fs.symlinkSync('/usr/share/icons', path.join(dirs, 'icons'));
  fs.writeFileSync(
    path.join(dirs, 'applications', 'org.example.Jotter.desktop'),
    '[Desktop Entry]\nType=Application\nName=Jotter\nGenericName=Scratch Pad\nExec=jotter\n',
  );
  daemon = await startDaemon({
    password: PASSWORD,
    env: {
      XDG_DATA_HOME: path.join(xdg, 'data'),
      XDG_DATA_DIRS: dirs,
      XDG_CONFIG_HOME: path.join(xdg, 'config'),
      GSETTINGS_BACKEND: 'memory',
    },
    tree: (root) => {
      fs.mkdirSync(path.join(root, 'opt', 'edit'), { recursive: true });
      fs.writeFileSync(path.join(root, 'editor.desktop'), '[Desktop Entry]\nName=Editor\nIcon=editor-app\n');
      fs.writeFileSync(path.join(root, 'editmeta.sh'), '#!/bin/sh\n', { mode: 0o755 });
      fs.writeFileSync(path.join(root, 'edit-notes.txt'), 'notes');
      fs.writeFileSync(path.join(root, 'opt', 'edit', 'readme'), 'readme');
      for (let i = 0; i < 20; i++) fs.writeFileSync(path.join(root, `other${i}.dat`), `${i}`);
    },
  });
});

test.afterAll(async () => {
  await daemon?.stop();
  daemon?.remove();
  if (xdg) fs.rmSync(xdg, { recursive: true, force: true });
});

test('typing "edit" lists the desktop entry first, with its theme icon', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Quick launcher' }).click();
  await page.getByRole('searchbox', { name: 'Launch' }).fill('edit');
  const rows = page.getByRole('grid', { name: 'Launch results' }).locator('.vlist').getByRole('row');
  await expect(page.getByTestId('total')).toHaveText('5 results');
  await expect(rows.nth(0)).toContainText('editor.desktop');
  await expect(rows.nth(1)).toContainText('editmeta.sh');
  await expect(rows.nth(4)).toContainText('readme');
  await expect(rows.nth(0).locator('mark').first()).toHaveText(/edit/i);
  // The daemon's toolkit thread may still be starting when the first rows are asked for (a slow
  // machine, a sanitizer build): those rows get the placeholder, and typing again brings the icons.
  await expect
    .poll(
      async () => {
        const colour = await centreColour(rows.nth(0).locator('img.row-icon'));
        if (colour[2] !== 220) {
          await page.getByRole('searchbox', { name: 'Launch' }).fill('edi');
          await page.getByRole('searchbox', { name: 'Launch' }).fill('edit');
          await expect(rows.nth(0)).toContainText('editor.desktop');
        }
        return colour;
      },
      { timeout: 30_000 },
    )
    .toEqual([20, 20, 220, 255]);
  expect(await centreColour(rows.nth(3).locator('img.row-icon'))).toEqual([220, 20, 20, 255]);
  await screenshot(page, 'quick-launcher');

  // The name search shows row icons too.
  await page.getByRole('link', { name: 'Search', exact: true }).click();
  await page.getByRole('searchbox', { name: 'Search' }).fill('edit-notes');
  const found = page.getByRole('row').filter({ hasText: 'edit-notes.txt' });
  expect(await centreColour(found.locator('img.row-icon'))).toEqual([220, 20, 20, 255]);
});

test('an installed program outside the indexed folders is found by its menu name', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.getByRole('link', { name: 'Quick launcher' }).click();
  await page.getByRole('searchbox', { name: 'Launch' }).fill('scratch pad');
  const rows = page.getByRole('grid', { name: 'Launch results' }).locator('.vlist').getByRole('row');
  await expect(page.getByTestId('total')).toHaveText('1 result');
  await expect(rows.nth(0)).toContainText('org.example.Jotter.desktop');
  await screenshot(page, 'quick-launcher-menu-name');
});

test('a group added in the launcher panel is there after a reload, with its icon', async ({ page }) => {
  await logIn(page, daemon.url, PASSWORD);
  await page.goto(`${daemon.url}/launcher-panel`);
  await expect(page.getByText('No groups yet.')).toBeVisible();
  await page.getByLabel('Group name').fill('Work');
  await page.getByLabel(/Items, one path per line/).fill(`${path.join(daemon.root, 'editor.desktop')} | My editor`);
  await page.getByRole('button', { name: 'Add group' }).click();
  await page.reload();
  const group = page.getByRole('region', { name: 'Work' });
  await expect(group.getByRole('button', { name: 'My editor', exact: true })).toBeVisible();
  // The item has the row actions as well as its click.
  await expect(group.getByRole('button', { name: 'Show in folder: My editor' })).toBeVisible();
  const icon = group.locator('img');
  expect(await icon.evaluate((el: HTMLImageElement) => el.decode().then(() => el.naturalWidth))).toBe(128);
  expect(await centreColour(icon)).toEqual([20, 20, 220, 255]);
  await screenshot(page, 'launcher-panel');
});
