// The context-search window's rules for what it shows and asks: paths instead of file URIs, the
// path filter that keeps the captured window's folders first, and the recognised lines kept.
import { expect, test } from '@playwright/test';
import { plainPath, shownRecognisedText, windowFolderFilter } from '../../src/pages/context_names';

test('file URIs read as paths; other texts stay as they are', () => {
  const cases: [string, string][] = [
    ['file:///home/u/My%20Docs/', '/home/u/My Docs'],
    ['file://localhost/srv/x', '/srv/x'],
    ['file:///', '/'],
    ['file:///bad%E0%A4', 'file:///bad%E0%A4'],
    ['file://server/share', 'file://server/share'],
    ['/already/a/path', '/already/a/path'],
    ['sftp://host/dir', 'sftp://host/dir'],
  ];
  for (const [text, path] of cases) expect(plainPath(text), text).toBe(path);
});

test('the window folder filter keeps each usable folder once, with its trailing slash', () => {
  expect(windowFolderFilter(['/home/u/docs', 'file:///home/u/docs/', '/srv/a b'])).toBe('/home/u/docs/<or>/srv/a b/');
  // The root would keep everything; relative texts, URIs of other kinds and folders that hold the
  // filter's own characters cannot be written.
  expect(windowFolderFilter(['/', 'docs', 'trash:///', '/x/*y', '/a<or>b'])).toBeNull();
  expect(windowFolderFilter([])).toBeNull();
});

test('recognised lines: confident, with letters, and no CJK misreadings on a Latin screen', () => {
  const row = (text: string, confidence = 0.8) => ({ text, confidence });
  const latin = [row('Save File'), row('Documents'), row('Name'), row('报告', 0.6), row('中文报告', 0.95), row('x'), row('Cancel', 0.3)];
  expect(shownRecognisedText(latin).map((r) => r.text)).toEqual(['Save File', 'Documents', 'Name', '中文报告']);
  // A screen whose text is Chinese keeps its Chinese lines.
  const chinese = [row('保存文件'), row('文档目录'), row('OK'), row('名称')];
  expect(shownRecognisedText(chinese).map((r) => r.text)).toEqual(['保存文件', '文档目录', 'OK', '名称']);
});
