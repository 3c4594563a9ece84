// Hot-key texts read as the desktop program reads them, so the settings page refuses exactly the
// rows the program could not register, and says what each row does.
import { expect, test } from '@playwright/test';
import { hotkeyId, hotkeyProblem, hotkeyPurpose, hotkeyWarning, pageParam, routeOf } from '../../src/lib/hotkeys';

test('key texts read as the program reads them', () => {
  const same = hotkeyId('Ctrl+Shift+F');
  for (const [text, id] of [
    ['Ctrl+Alt+K', 589853],
    ['ctrl+`', 524288],
    ['SHIFT+CTRL+f', same],
    ['Meta+K', hotkeyId('Super+K')],
    ['a+b', 19 + 1],
    ['foo+x', 19 + 23],
    ['ctrl+ctrl+k', hotkeyId('ctrl+k')],
    ['Ctrl + F', null],
    ['F5', null],
    ['Ctrl+1', null],
    ['Ctrl+Space', null],
    ['Shift', null],
    ['Ctrl+', null],
    ['', null],
    ['ctrl+x+foo', null],
  ] as [string, number | null][])
    expect(hotkeyId(text), text).toBe(id);
});

test('a row says what it does and why it cannot be taken', () => {
  expect(hotkeyPurpose({ name: 'default_page', hot_key: 'alt+f', param: 'http://localhost/quick-launcher' })).toBe('Opens the quick launcher');
  expect(hotkeyPurpose({ name: 'default_page', hot_key: 'win+`', param: 'http://localhost:8080/content-search' })).toBe('Opens content search');
  expect(hotkeyPurpose({ name: 'current_path', hot_key: 'alt+`', param: 'http://localhost/search' })).toMatch(/^Opens name search in the folder of the file manager/);
  expect(hotkeyPurpose({ name: 'context_search', hot_key: 'alt+q', param: '' })).toBe('Context search for the window under the pointer');
  expect(hotkeyPurpose({ name: 'open_folder', hot_key: 'alt+o', param: '' })).toMatch(/^Does nothing/);
  const rows = [
    { name: 'default_page', hot_key: 'Ctrl+Alt+K', param: '' },
    { name: 'current_path', hot_key: 'ctrl+alt+k', param: '' },
    { name: 'default_page', hot_key: 'Ctrl + K', param: '' },
  ];
  expect(hotkeyProblem(rows, 0)).toBe('');
  expect(hotkeyProblem(rows, 1)).toBe('An earlier row has these keys already.');
  expect(hotkeyProblem(rows, 2)).toMatch(/^Not a key combination/);
  expect(routeOf('http://localhost:4000/#/search?q=a')).toBe('/#/search?q=a');
  expect(routeOf('http://127.0.0.1:4000/search')).toBe('/');
  expect(pageParam('/search', 80)).toBe('http://localhost/search');
  expect(pageParam('/search', 8080)).toBe('http://localhost:8080/search');
});

test('the everyday keys of other programs are taken, with a word that they are theirs', () => {
  for (const [text, warned] of [
    ['ctrl+c', /^Ctrl\+C is the copy key of almost every program/],
    ['Control+V', /^Ctrl\+V is the paste key/],
    ['CTRL+z', /^Ctrl\+Z is the undo key/],
    ['ctrl+a', /^Ctrl\+A is the select all key/],
    ['ctrl+alt+c', null],
    ['ctrl+shift+c', null],
    ['alt+c', null],
    ['ctrl+k', null],
    ['ctrl+`', null],
    ['Ctrl + C', null],
  ] as [string, RegExp | null][]) {
    if (warned) expect(hotkeyWarning(text), text).toMatch(warned);
    else expect(hotkeyWarning(text), text).toBe('');
  }
  expect(hotkeyWarning('ctrl+c')).toContain('Alt+C or Ctrl+Alt+C leaves it to them.');
});
