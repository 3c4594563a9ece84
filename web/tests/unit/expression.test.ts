// The simple syntax's conversion and checks, on the cases that show each rule.
import { expect, test } from '@playwright/test';
import { checkTokens, normaliseSimple } from '../../src/lib/expression';

test('simple syntax converts to tokens or fails with the fault and its byte offset', () => {
  const cases: [string, string][] = [
    ['report 2024', 'ok:report<and>2024'],
    ['a|b', 'ok:a<or>b'],
    ['!tmp', 'ok:<not>tmp'],
    ['(a|b) c', 'ok:<left>a<or>b<right><and>c'],
    ['  a   b  ', 'ok:a<and>b'],
    ['a\u3000b', 'ok:a<and>b'],
    ['a\u0085b', 'ok:a\u0085b'],
    ['"x" #1 $%\'', 'ok:"x"<and>#1<and>$%\''],
    ['', 'ok:'],
    ['  \u3000\ufeff ', 'ok:'],
    ['a & b', 'Missing operand at byte 6'],
    ['a!b', 'Unexpected NOT at byte 1'],
    ['a(b)', 'Missing operator at byte 1'],
    ['(a', 'Incomplete expression'],
    ['a)', 'Unexpected closing group at byte 1'],
    ['()', 'Unexpected closing group at byte 6'],
    ['(a)b', 'Invalid condition at byte 14'],
    ['a|', 'Incomplete expression'],
    ['|a', 'Missing operand at byte 0'],
    // Offsets count UTF-8 bytes of the converted text, not characters.
    ['報告 & x', 'Missing operand at byte 11'],
  ];
  for (const [input, expected] of cases) {
    const result = normaliseSimple(input);
    expect(result.ok ? `ok:${result.text}` : result.message, input).toBe(expected);
  }
});

// The server names a fault by its byte in the converted text; the page points at the character
// of what was typed that made it, through runs of white space and multi-byte text.
test('a fault is placed in the typed text', () => {
  const cases: [string, number][] = [
    ['a & b', 2],
    ['  a  &  b', 5],
    ['報告 & x', 3],
    ['a!b', 1],
    ['a(b)', 1],
    ['(a)b', 3],
    ['|a', 0],
    ['a)', 1],
    ['x (a', 4],
    ['😀 & x', 3],
  ];
  for (const [input, at] of cases) {
    const result = normaliseSimple(input);
    expect(result.ok, input).toBe(false);
    if (!result.ok) expect(result.at, input).toBe(at);
  }
});

test('the token check rejects a condition made only of white space between tokens', () => {
  const result = checkTokens('a<and> <or>b');
  expect(result).toEqual({ ok: false, message: 'Invalid condition at byte 6', index: 6 });
  expect(checkTokens(' a<and>b')).toEqual({ ok: true, text: ' a<and>b' });
});
