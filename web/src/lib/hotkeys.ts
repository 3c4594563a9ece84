// Hot-key rows as the program reads them: which key texts it can register (the same reading as the
// desktop program's), what a row does in plain words, and the page address a row names.
import type { HotKeyItem } from './types';

export const HOTKEY_ACTIONS: [string, string][] = [
  ['default_page', 'Open a page'],
  ['current_path', 'Open in the file manager’s folder'],
  ['context_search', 'Context search'],
];

// The pages a hot key can open, with the words a sentence uses for them.
export const HOTKEY_PAGES: [string, string][] = [
  ['/search', 'name search'],
  ['/content-search', 'content search'],
  ['/quick-launcher', 'the quick launcher'],
  ['/launcher-panel', 'the launcher panel'],
  ['/duplicates', 'the duplicate finder'],
  ['/space-map', 'the space map'],
  ['/audio-search', 'audio search'],
  ['/visual-search', 'visual search'],
  ['/bookmarks', 'bookmarks'],
  ['/chat', 'the chat'],
  ['/settings', 'the settings'],
];

const MODIFIERS: Record<string, number> = {
  alt: 0x0001,
  option: 0x0001,
  ctrl: 0x0008,
  control: 0x0008,
  shift: 0x0200,
  super: 0x2000,
  win: 0x2000,
  cmd: 0x2000,
  meta: 0x2000,
};

// The shortcut's number (modifiers × 65536 + key), or null for a text the program cannot register:
// pieces between "+" are taken as written (no blanks), a later key replaces an earlier one, an
// unknown piece forgets the key, and the text must end with a key (a letter or "`").
export function hotkeyId(text: string): number | null {
  let modifiers = 0;
  let key: number | null = null;
  for (const raw of text.split('+')) {
    const piece = raw.toLowerCase();
    if (new TextEncoder().encode(piece).length === 1 && (piece === '`' || (piece >= 'a' && piece <= 'z'))) {
      key = piece === '`' ? 0 : 19 + piece.charCodeAt(0) - 97;
    } else if (piece in MODIFIERS) {
      modifiers |= MODIFIERS[piece];
    } else {
      key = null;
    }
  }
  return key === null ? null : modifiers * 65536 + key;
}

// The part of the page address from the first "/" after "localhost"; "/" without one.
export function routeOf(param: string): string {
  const host = param.indexOf('localhost');
  if (host < 0) return '/';
  const slash = param.indexOf('/', host);
  return slash < 0 ? '/' : param.slice(slash);
}

// The local page address of `route` on the server at `port` (no port for 80, as a first start writes it).
export function pageParam(route: string, port: number): string {
  return `http://localhost${port === 80 ? '' : `:${port}`}${route}`;
}

function pageWords(route: string): string {
  return HOTKEY_PAGES.find(([r]) => r === route)?.[1] ?? `the page ${route}`;
}

// What pressing the row's keys does, in plain words.
export function hotkeyPurpose(row: HotKeyItem): string {
  const page = pageWords(routeOf(row.param));
  if (row.name === 'default_page') return `Opens ${page}`;
  if (row.name === 'current_path') return `Opens ${page} in the folder of the file manager in front (everywhere when none is)`;
  if (row.name === 'context_search') return 'Context search for the window under the pointer';
  return `Does nothing: "${row.name}" is not an action of this program`;
}

// Why a row cannot be registered, or '' when it can: its keys do not read, or an earlier row has them.
export function hotkeyProblem(rows: HotKeyItem[], index: number): string {
  const id = hotkeyId(rows[index].hot_key);
  if (id === null) return 'Not a key combination the program can take: modifiers (Ctrl, Alt, Shift, Super) and one letter or `, joined by "+".';
  if (rows.slice(0, index).some((r) => hotkeyId(r.hot_key) === id)) return 'An earlier row has these keys already.';
  return '';
}

// The keys almost every program gives a meaning of its own: a global hot key takes them from all
// of them while the program runs. Allowed (someone may want it), but said.
const EVERYDAY_KEYS: Record<string, string> = {
  a: 'select-all',
  c: 'copy',
  f: 'find',
  n: 'new-window',
  o: 'open',
  p: 'print',
  q: 'quit',
  s: 'save',
  t: 'new-tab',
  v: 'paste',
  w: 'close',
  x: 'cut',
  y: 'redo',
  z: 'undo',
};

// A warning for keys other programs need, or '' when there is none.
export function hotkeyWarning(text: string): string {
  const id = hotkeyId(text);
  if (id === null || Math.floor(id / 65536) !== MODIFIERS.ctrl) return '';
  const letter = String.fromCharCode(97 + (id % 65536) - 19);
  const use = EVERYDAY_KEYS[letter];
  if (!use) return '';
  return `Ctrl+${letter.toUpperCase()} is the ${use.replace('-', ' ')} key of almost every program: as a hot key it no longer works in them while Vandrelle runs. Alt+${letter.toUpperCase()} or Ctrl+Alt+${letter.toUpperCase()} leaves it to them.`;
}
