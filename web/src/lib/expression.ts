// The search field's simple syntax and its conversion to the operator tokens that the daemon's
// wildcard search reads. White space and & mean "and", | "or", ! "not", ( and ) group. The checks
// match the daemon's own normaliser of saved rules, so a query that passes here is one the server
// parses the same way, and a faulty one is reported before it is sent, with the byte offset of
// the fault in the converted text (the offset the server would name) and the place in what was
// typed, which is what the page points at.

export const TOKENS = ['<and>', '<or>', '<not>', '<left>', '<right>'] as const;

// The white-space set of the expression syntax (U+0085 is deliberately not in it).
const WHITE = new Set<number>([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
  0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff,
]);

export function isWhite(codePoint: number): boolean {
  return WHITE.has(codePoint);
}

function trimWhite(text: string): string {
  const points = Array.from(text);
  let a = 0;
  let b = points.length;
  while (a < b && isWhite(points[a].codePointAt(0)!)) a++;
  while (b > a && isWhite(points[b - 1].codePointAt(0)!)) b--;
  return points.slice(a, b).join('');
}

// A failure carries the fault's UTF-16 index in the checked text (`index`, absent for an
// incomplete expression), and, from normaliseSimple, `at`: the same place in what was typed.
export type Normalised = { ok: true; text: string } | { ok: false; message: string; index?: number; at?: number };

const OPERATOR: Record<string, string> = { '&': '<and>', '|': '<or>', '!': '<not>', '(': '<left>', ')': '<right>' };

// Converts simple syntax to the token form and checks it. Empty or all-white input gives "".
export function normaliseSimple(input: string): Normalised {
  let out = '';
  // origin[i]: the index in `input` of the character that made out[i].
  const origin: number[] = [];
  let inWhite = false;
  const points = Array.from(input);
  let a = 0;
  let b = points.length;
  while (a < b && isWhite(points[a].codePointAt(0)!)) a++;
  while (b > a && isWhite(points[b - 1].codePointAt(0)!)) b--;
  let at = 0;
  for (let p = 0; p < points.length; at += points[p].length, p++) {
    if (p < a || p >= b) continue;
    const ch = points[p];
    const emit = (text: string) => {
      out += text;
      for (let k = 0; k < text.length; k++) origin.push(at);
    };
    if (isWhite(ch.codePointAt(0)!)) {
      if (!inWhite) emit('<and>');
      inWhite = true;
      continue;
    }
    inWhite = false;
    emit(OPERATOR[ch] ?? ch);
  }
  if (out === '') return { ok: true, text: '' };
  const checked = checkTokens(out);
  if (checked.ok) return checked;
  return { ...checked, at: checked.index === undefined ? input.length : origin[checked.index] };
}

const encoder = new TextEncoder();
function byteOffset(text: string, index: number): number {
  return encoder.encode(text.slice(0, index)).length;
}

// Checks the token form: operands and operators alternate, groups close, no empty condition.
export function checkTokens(text: string): Normalised {
  let expectOperand = true;
  let depth = 0;
  let i = 0;
  const fail = (message: string, at: number): Normalised => ({ ok: false, message: `${message} at byte ${byteOffset(text, at)}`, index: at });
  while (i < text.length) {
    const token = TOKENS.find((t) => text.startsWith(t, i));
    if (token === '<and>' || token === '<or>') {
      if (expectOperand) return fail('Missing operand', i);
      expectOperand = true;
    } else if (token === '<not>') {
      if (!expectOperand) return fail('Unexpected NOT', i);
    } else if (token === '<left>') {
      if (!expectOperand) return fail('Missing operator', i);
      depth++;
    } else if (token === '<right>') {
      if (depth === 0 || expectOperand) return fail('Unexpected closing group', i);
      depth--;
      expectOperand = false;
    }
    if (token) {
      i += token.length;
      continue;
    }
    let end = text.length;
    for (const t of TOKENS) {
      const at = text.indexOf(t, i + 1);
      if (at !== -1 && at < end) end = at;
    }
    if (!expectOperand || trimWhite(text.slice(i, end)) === '') return fail('Invalid condition', i);
    i = end;
    expectOperand = false;
  }
  if (expectOperand || depth !== 0) return { ok: false, message: 'Incomplete expression' };
  return { ok: true, text };
}

// What each fault means, said to the person who typed the search.
const FAULT_SENTENCES: [string, string][] = [
  ['Missing operand', 'An operator (a space, & or |) has no word before it.'],
  ['Unexpected NOT', '"!" (not) must stand before a word: put a space, & or | in front of it.'],
  ['Missing operator', 'A group "(" follows a word directly: put a space, & or | between them.'],
  ['Unexpected closing group', 'This ")" has no "(" to close, or closes an empty group.'],
  ['Invalid condition', 'A word follows a group ")" directly, or a condition is empty: put a space, & or | between them.'],
  ['Incomplete expression', 'The search ends with an operator or with a group "(" that is not closed.'],
];

export function faultSentence(message: string): string {
  return FAULT_SENTENCES.find(([start]) => message.startsWith(start))?.[1] ?? message;
}
