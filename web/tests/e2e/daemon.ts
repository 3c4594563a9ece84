// Real daemons for the browser tests: a temporary launch folder with a config file written here,
// a generated tree to index, free ports, and a bounded wait until the daemon answers.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const USER = 'root';
export const artefacts = process.env.VANDRELLE_WEB_ARTEFACTS ?? path.resolve('test-artefacts');

export function binary(): string {
  const bin = process.env.VANDRELLE_BINARY;
  if (!bin) throw new Error('VANDRELLE_BINARY must name the built vandrelle executable');
  return bin;
}

// A port for a daemon under test, free for TCP and UDP (the HTTPS port also serves HTTP/3; a daemon
// that finds either taken moves to new ports, where the test would not look). It is drawn below the
// kernel's ephemeral range (32768 and up), where client sockets take their source ports and could take
// it between this check and the daemon's bind.
export async function freePort(): Promise<number> {
  const free = (port: number, udp: boolean) =>
    new Promise<boolean>((resolve) => {
      if (udp) {
        const socket = dgram.createSocket('udp6');
        socket.once('error', () => resolve(false));
        socket.bind(port, '::', () => socket.close(() => resolve(true)));
      } else {
        const server = net.createServer();
        server.once('error', () => resolve(false));
        server.listen(port, '::', () => server.close(() => resolve(true)));
      }
    });
  for (let attempt = 0; attempt < 500; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (!claimPort(port)) continue;
    if ((await free(port, false)) && (await free(port, true))) return port;
    dropClaim(port);
  }
  throw new Error('no free port between 20000 and 32000');
}

// Test processes running side by side draw ports from one range, and a port found free is bound only
// when the daemon starts. Each drawn port is claimed by a file named after it holding the claiming
// process's id (the daemon tests in C++ follow the same protocol), removed when this process exits;
// a claim whose process is gone is taken over.
const claimFolder = '/tmp/vandrelle-test-ports';
const claimed = new Set<string>();
process.once('exit', () => {
  for (const file of claimed) fs.rmSync(file, { force: true });
});

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return (error as NodeJS.ErrnoException).code === 'EPERM';
  }
}

function createClaim(file: string): boolean {
  try {
    fs.writeFileSync(file, String(process.pid), { flag: 'wx', mode: 0o666 });
  } catch {
    return false;
  }
  claimed.add(file);
  return true;
}

function claimPort(port: number): boolean {
  fs.mkdirSync(claimFolder, { recursive: true, mode: 0o1777 });
  const file = path.join(claimFolder, String(port));
  if (createClaim(file)) return true;
  let holder = 0;
  try {
    holder = Number.parseInt(fs.readFileSync(file, 'utf8'), 10);
  } catch {
    return false;
  }
  // A claim just created may not hold its id yet: only a claim naming a process that is gone is stale.
  if (!(holder > 0) || alive(holder)) return false;
  // The holder is gone: move its claim aside (only one taker can) and claim afresh.
  const aside = `${file}.stale-${process.pid}`;
  try {
    fs.renameSync(file, aside);
  } catch {
    return false;
  }
  fs.rmSync(aside, { force: true });
  return createClaim(file);
}

function dropClaim(port: number): void {
  const file = path.join(claimFolder, String(port));
  claimed.delete(file);
  fs.rmSync(file, { force: true });
}

// A small seeded generator, so every run indexes the same tree.
export function rng(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export interface DaemonOptions {
  password: string;
  // Fills the indexed folder before the daemon starts.
  tree: (root: string) => void;
  serverName?: string;
  // Takes the machine-wide instance lock like a real daemon (needed where a test relaunches it, so
  // the new instance waits for the old one). Other test daemons run beside any daemon of the machine.
  takesInstanceLock?: boolean;
  // Changes of the daemon's environment: a value sets the variable, null removes it.
  env?: Record<string, string | null>;
  // The settings' "hot_keys" rows (none by default).
  hotKeys?: { name: string; hot_key: string; param: string }[];
  // Further files of the config folder, by name, written before the daemon starts: a file written
  // after the start may race with the daemon's own writes of it.
  configFiles?: Record<string, string>;
}

export class Daemon {
  readonly log: string;

  constructor(
    readonly dir: string,
    readonly root: string,
    readonly port: number,
    readonly envChanges: Record<string, string | null> = {},
  ) {
    this.log = path.join(dir, 'daemon.log');
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  start(): void {
    const out = fs.openSync(this.log, 'a');
    const child = spawn(binary(), ['--mode', 'daemon'], {
      cwd: this.dir,
      env: this.environment(),
      stdio: ['ignore', out, out],
    });
    child.unref();
    fs.closeSync(out);
  }

  private environment(): NodeJS.ProcessEnv {
    const env: NodeJS.ProcessEnv = { ...process.env, VANDRELLE_LAUNCH_CWD: this.dir };
    for (const [name, value] of Object.entries(this.envChanges)) {
      if (value === null) delete env[name];
      else env[name] = value;
    }
    return env;
  }

  // Waits until GET /api/ver answers; the index is built before the server listens.
  async ready(limitMs = 60_000): Promise<void> {
    const deadline = Date.now() + limitMs;
    while (Date.now() < deadline) {
      try {
        const reply = await fetch(`${this.url}/api/ver`);
        if (reply.ok) return;
      } catch {
        // not listening yet
      }
      await new Promise((r) => setTimeout(r, 150));
    }
    throw new Error(`the daemon did not answer within ${limitMs} ms:\n${fs.readFileSync(this.log, 'utf8').slice(-3000)}`);
  }

  // Our processes: the started daemon and any instance it relaunched, found by the launch folder
  // in their environment (a relaunch replaces the process in place and keeps that variable).
  pids(): number[] {
    const mark = `VANDRELLE_LAUNCH_CWD=${this.dir}\0`;
    const found: number[] = [];
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        if (fs.readFileSync(`/proc/${entry}/environ`, 'latin1').includes(mark)) found.push(Number(entry));
      } catch {
        // gone, or not ours to read
      }
    }
    return found;
  }

  async stop(): Promise<void> {
    const deadline = Date.now() + 15_000;
    for (let pids = this.pids(); pids.length > 0 && Date.now() < deadline; pids = this.pids()) {
      for (const pid of pids) {
        try {
          process.kill(pid, Date.now() + 5000 < deadline ? 'SIGTERM' : 'SIGKILL');
        } catch {
          // already gone
        }
      }
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  remove(): void {
    fs.rmSync(this.dir, { recursive: true, force: true });
    fs.rmSync(path.dirname(this.root), { recursive: true, force: true });
  }
}

export async function startDaemon(options: DaemonOptions): Promise<Daemon> {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vandrelle-web-'));
  // The indexed folder lies outside the daemon's working folder: the daemon serves, takes, shares
  // and synchronises nothing inside that one.
  const root = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vandrelle-web-files-')), 'drive');
  fs.mkdirSync(root);
  options.tree(root);
  const port = await freePort();
  fs.mkdirSync(path.join(dir, 'config'));
  const config = {
    server_name: options.serverName ?? 'webtest',
    username: USER,
    password: options.password,
    last_password_change: 1734922433,
    port_https: await freePort(),
    port_http: port,
    drive_list: [root],
    hot_keys: options.hotKeys ?? null,
    open_link_after_boot: false,
    max_batch: 500,
    ffmpeg_max_parallelism: null,
    ocr_max_parallelism: null,
    hide_console_on_startup: false,
    hide_desktop_window_on_startup: false,
    native_log_enabled: false,
    instance_policy: { allow_multi_vandrelle: !options.takesInstanceLock, allow_multi_native: false },
    boot_root_autostart_enabled: false,
    saved_system_password: '',
    desktop_window_low_memory_when_visible: true,
    desktop_window_suspend_when_hidden: true,
    gpu_enabled: false,
  };
  fs.writeFileSync(path.join(dir, 'config', 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  for (const [name, text] of Object.entries(options.configFiles ?? {})) fs.writeFileSync(path.join(dir, 'config', name), text, { mode: 0o600 });
  const daemon = new Daemon(dir, root, port, options.env);
  daemon.start();
  await daemon.ready();
  return daemon;
}

// A login token for API calls that tests make beside the page.
export async function apiToken(daemon: Daemon, password: string): Promise<string> {
  const reply = await fetch(`${daemon.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: USER, password }),
  });
  if (!reply.ok) throw new Error(`login failed: ${reply.status}`);
  return ((await reply.json()) as { access_token: string }).access_token;
}

export async function apiPost<T>(daemon: Daemon, token: string, route: string, body: unknown): Promise<T> {
  const reply = await fetch(`${daemon.url}${route}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: token },
    body: JSON.stringify(body),
  });
  if (!reply.ok) throw new Error(`${route} answered ${reply.status}`);
  return (await reply.json()) as T;
}

// Logs `daemon` in to peers, asked again (bounded) until it holds a token for each: a peer just
// started, above all in the sanitizer build, may not take a login at once.
export async function loginRemote(
  daemon: Daemon,
  token: string,
  servers: { name: string; base_url: string; protocol: number; username: string; password: string }[],
): Promise<void> {
  for (let attempt = 0; attempt < 40; attempt++) {
    const login = await apiPost<{ remote_server_tokens: Record<string, unknown> | null }>(daemon, token, '/api/login_remote', {
      remote_servers: servers,
    });
    const held = Object.keys(login.remote_server_tokens ?? {});
    if (servers.every((s) => held.includes(s.name))) return;
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
}
