// The server's texts as the page shows them: the table's sentence (the server's text kept as its
// details), a whole HTML page cut to its title, anything else as it came.
import { expect, test } from '@playwright/test';
import { detailsOf, noteDetails, plainServerText } from '../../src/lib/plain_errors';

test('server texts become sentences a person can act on, the server text kept behind them', () => {
  const cases: [string, string | undefined, string][] = [
    ['Failed to open file: Unable to resolve real user', undefined,
      'The server cannot tell which desktop user to act for, so it cannot open or show files on a desktop. Log in to the desktop on that computer and try again.'],
    ['Unable to resolve non-root user', undefined,
      'The server runs as the administrator and cannot find the desktop user to act for. Start the program from a desktop session and try again.'],
    ['proxy key unregistered', 'b', 'This server is not logged in to b. Log in to it again under Settings › Remote servers.'],
    ['error sending request for url (https://10.0.0.9/api/x): Connection refused', 'b',
      'b cannot be reached: check that it is running and that its address is right.'],
    ['remote login failed (h3 and h2): h3=remote login failed: 401 Unauthorized, h2=remote login failed: 401 Unauthorized', 'b',
      'b refused the user name or password. If they are right, b may be holding logins after failed ones: try again in half a minute.'],
    ['remote login failed (h3 and h2): h3=error sending request for url (https://127.0.0.1:9/api/login): timeout, h2=error sending request for url (https://127.0.0.1:9/api/login): refused', 'b',
      'b cannot be reached: check that it is running and that its address is right.'],
    ['Path is not a file', undefined, 'This is a folder, not a file: only files can be downloaded.'],
    ['And missing right child', undefined, 'Put a word after <and>, or remove it: it joins two words.'],
    ['Or missing left child', undefined, 'Put a word before <or>, or remove it: it joins two words.'],
    ['NOT operator missing child', undefined, 'Put a word after <not>, or remove it.'],
    ["An invalid argument was passed: 'RegexQueryError: missing closing parenthesis at offset 2'", undefined,
      'This regular expression is not valid: check its brackets, repeats and backslashes, or choose another match mode.'],
    ['Invalid query path', undefined,
      'There is no file at this path on the server: give the full path of a file (it starts with /), or choose a file instead.'],
    ['directory does not exist', 'beta', 'This folder does not exist on beta: check the path, or go up to a folder that exists.'],
    ['directory does not exist', undefined, 'This folder does not exist: check the path, or go up to a folder that exists.'],
    ['<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body><h1>Bad gateway</h1>' + 'x'.repeat(70_000) + '</body></html>', undefined,
      'The other server answered with an error page: 502 Bad Gateway'],
    ['<html><body><h1>Service <b>down</b></h1></body></html>', undefined, 'The other server answered with an error page: Service down'],
    // Texts that are sentences already stay as they are, with no details.
    ['Pattern too long: 1100 bytes, at most 1024', undefined, 'Pattern too long: 1100 bytes, at most 1024'],
    ['a <b> in a file name is not a page', undefined, 'a <b> in a file name is not a page'],
  ];
  for (const [text, peer, shown] of cases) {
    expect(plainServerText(text, { peer }), text.slice(0, 60)).toBe(shown);
    expect(detailsOf(shown), text.slice(0, 60)).toBe(shown === text ? undefined : text);
  }
});

test('the details of a sentence are its latest, and old ones are forgotten first', () => {
  noteDetails('Same sentence.', 'first');
  noteDetails('Same sentence.', 'second');
  expect(detailsOf('Same sentence.')).toBe('second');
  for (let i = 0; i < 500; i++) noteDetails(`Sentence ${i}.`, `text ${i}`);
  expect(detailsOf('Sentence 0.')).toBeUndefined();
  expect(detailsOf('Sentence 499.')).toBe('text 499');
  expect(detailsOf('Same sentence.')).toBeUndefined();
});
