// The server's texts as the page shows them: the table's sentence with the server's text beside,
// a whole HTML page cut to its title, anything else as it came.
import { expect, test } from '@playwright/test';
import { plainServerText } from '../../src/lib/plain_errors';

test('server texts become sentences a person can act on, keeping the server text', () => {
  const cases: [string, string | undefined, string][] = [
    ['Failed to open file: Unable to resolve real user', undefined,
      'The server cannot tell which desktop user to act for, so it cannot open or show files on a desktop. Log in to the desktop on that computer and try again. (Failed to open file: Unable to resolve real user)'],
    ['Unable to resolve non-root user', undefined,
      'The server runs as the administrator and cannot find the desktop user to act for. Start the program from a desktop session and try again. (Unable to resolve non-root user)'],
    ['proxy key unregistered', 'b', 'This server is not logged in to b. Log in to it again under Settings › Remote servers. (proxy key unregistered)'],
    ['error sending request for url (https://10.0.0.9/api/x): Connection refused', 'b',
      'b cannot be reached: check that it is running and that its address is right. (error sending request for url (https://10.0.0.9/api/x): Connection refused)'],
    ['remote login failed (h3 and h2): h3=remote login failed: 401 Unauthorized, h2=remote login failed: 401 Unauthorized', 'b',
      'b refused the user name or password. If they are right, b may be holding logins after failed ones: try again in half a minute. (remote login failed (h3 and h2): h3=remote login failed: 401 Unauthorized, h2=remote login failed: 401 Unauthorized)'],
    ['remote login failed (h3 and h2): h3=error sending request for url (https://127.0.0.1:9/api/login): timeout, h2=error sending request for url (https://127.0.0.1:9/api/login): refused', 'b',
      'b cannot be reached: check that it is running and that its address is right. (remote login failed (h3 and h2): h3=error sending request for url (https://127.0.0.1:9/api/login): timeout, h2=error sending request for url (https://127.0.0.1:9/api/login): refused)'],
    ['Path is not a file', undefined, 'This is a folder, not a file: only files can be downloaded. (Path is not a file)'],
    ['<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body><h1>Bad gateway</h1>' + 'x'.repeat(70_000) + '</body></html>', undefined,
      'The other server answered with an error page: 502 Bad Gateway'],
    ['<html><body><h1>Service <b>down</b></h1></body></html>', undefined, 'The other server answered with an error page: Service down'],
    ['Pattern too long: 1100 bytes, at most 1024', undefined, 'Pattern too long: 1100 bytes, at most 1024'],
    ['a <b> in a file name is not a page', undefined, 'a <b> in a file name is not a page'],
  ];
  for (const [text, peer, shown] of cases) expect(plainServerText(text, { peer }), text.slice(0, 60)).toBe(shown);
});
