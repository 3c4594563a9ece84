// A stand-in desktop for the daemon's "open" and "show in folder": the real gio and xdg-mime run,
// and the applications they choose are a script that records each start (its name and arguments).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { expect } from '@playwright/test';

export class RecorderDesk {
  readonly dir: string;

  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vandrelle-desk-'));
    for (const sub of ['bin', 'data/applications', 'config', 'system']) fs.mkdirSync(path.join(this.dir, sub), { recursive: true });
    // The system's MIME database (so a picture or a recording has its type), without the system's
    // applications (so the recorder is the one chosen).
    fs.symlinkSync('/usr/share/mime', path.join(this.dir, 'system', 'mime'));
    const script = `#!/bin/sh\n{ echo "prog:$(basename "$0")"; for a in "$@"; do echo "arg:$a"; done; echo end; } >> ${this.dir}/record.txt\n`;
    for (const name of ['recorder', 'nautilus']) fs.writeFileSync(path.join(this.dir, 'bin', name), script, { mode: 0o755 });
    fs.writeFileSync(
      path.join(this.dir, 'data/applications/rec.desktop'),
      `[Desktop Entry]\nType=Application\nName=Rec\nExec=${this.dir}/bin/recorder %f\nMimeType=text/plain;image/png;image/jpeg;audio/ogg;\n`,
    );
    fs.writeFileSync(path.join(this.dir, 'data/applications/org.gnome.Nautilus.desktop'), '[Desktop Entry]\nType=Application\nName=Files\nExec=nautilus %U\n');
    fs.writeFileSync(
      path.join(this.dir, 'config/mimeapps.list'),
      '[Default Applications]\ntext/plain=rec.desktop\nimage/png=rec.desktop\nimage/jpeg=rec.desktop\naudio/ogg=rec.desktop\ninode/directory=org.gnome.Nautilus.desktop\n',
    );
  }

  // The daemon's environment: the real-user session it opens files in is this desk.
  env(): Record<string, string> {
    return {
      USER: 'root',
      VANDRELLE_REAL_ENV_PATH: `${this.dir}/bin:/usr/bin:/bin`,
      VANDRELLE_REAL_ENV_XDG_DATA_HOME: `${this.dir}/data`,
      VANDRELLE_REAL_ENV_XDG_CONFIG_HOME: `${this.dir}/config`,
      VANDRELLE_REAL_ENV_XDG_DATA_DIRS: `${this.dir}/system`,
    };
  }

  // The recorded runs, once `runs` of them have ended (some starts are not waited for).
  async recorded(runs: number): Promise<string> {
    const file = path.join(this.dir, 'record.txt');
    let text = '';
    await expect
      .poll(() => {
        text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
        return text.split('end\n').length - 1;
      })
      .toBeGreaterThanOrEqual(runs);
    return text;
  }

  // The runs recorded after the first `skip` ones, once `runs` more have ended.
  async next(skip: number, runs = 1): Promise<string[]> {
    const all = (await this.recorded(skip + runs)).split('end\n').filter((r) => r !== '');
    return all.slice(skip, skip + runs);
  }

  remove(): void {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
