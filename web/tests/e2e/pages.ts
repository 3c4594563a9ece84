// Steps that several browser tests share.
import fs from 'node:fs';
import path from 'node:path';
import { expect, type Page } from '@playwright/test';
import { artefacts, USER } from './daemon';

export async function logIn(page: Page, baseUrl: string, password: string): Promise<void> {
  await page.goto(`${baseUrl}/search`);
  const accept = page.getByRole('button', { name: 'I accept the agreement' });
  if (await accept.isVisible()) await accept.click();
  await page.getByLabel('User name').fill(USER);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await expect(page.getByRole('searchbox', { name: 'Search' })).toBeVisible();
}

// The settings page's one account-password box, which every guarded change there takes.
export async function fillAccountPassword(page: Page, password: string): Promise<void> {
  await page.getByLabel('Current password', { exact: true }).fill(password);
}

export async function screenshot(page: Page, name: string): Promise<void> {
  const dir = path.join(artefacts, 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}
