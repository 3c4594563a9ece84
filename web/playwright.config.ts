// Browser tests of the web interface. They drive Debian's Chromium (never a downloaded browser)
// against real daemons started by the tests; daemons hold one machine-wide instance lock, so the
// tests run one at a time. Artefacts (screenshots, traces of failures) go to
// VANDRELLE_WEB_ARTEFACTS, which CTest points into the build tree.
import path from 'node:path';
import { defineConfig } from '@playwright/test';

const artefacts = process.env.VANDRELLE_WEB_ARTEFACTS ?? path.resolve('test-artefacts');

export default defineConfig({
  testDir: 'tests',
  workers: 1,
  fullyParallel: false,
  forbidOnly: true,
  timeout: 120_000,
  expect: { timeout: 15_000 },
  // One folder per run: Playwright empties its output folder when a run starts.
  outputDir: path.join(artefacts, 'results', process.env.VANDRELLE_WEB_RUN ?? 'all'),
  reporter: [['list']],
  use: {
    viewport: { width: 1280, height: 800 },
    trace: 'retain-on-failure',
    launchOptions: {
      executablePath: process.env.VANDRELLE_CHROMIUM ?? '/usr/bin/chromium',
      // Playwright gives every launch a fresh temporary profile (--user-data-dir) and runs headless.
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    },
  },
  projects: [
    { name: 'unit', testDir: 'tests/unit' },
    { name: 'e2e', testDir: 'tests/e2e' },
  ],
});
