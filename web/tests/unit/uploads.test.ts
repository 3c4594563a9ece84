// Upload planning and path links: folders go first (parents before children, each once) and a
// path survives the daemon's two decodings whatever characters it holds.
import { expect, test } from '@playwright/test';
import { pathParam } from '../../src/lib/api';
import { foldersOf, type PickedFile } from '../../src/lib/uploads';

const picked = (relativePath: string): PickedFile => ({ file: new Blob(['x']) as File, relativePath });

test('the folders of a picked tree come parents first, each once', () => {
  expect(foldersOf([picked('tree/a/b/c.txt'), picked('tree/top.txt'), picked('tree/a/d.txt'), picked('loose.txt')])).toEqual([
    'tree',
    'tree/a',
    'tree/a/b',
  ]);
  // Empty folders of a drop are kept, after their parents.
  expect(foldersOf([], ['tree/empty/deep', 'tree'])).toEqual(['tree', 'tree/empty', 'tree/empty/deep']);
});

test('a path is encoded so that two decodings give it back', () => {
  for (const path of ['/home/ann/100%41.txt', '/tmp/a b/c?d#e&f', '/x/報告.txt', '/x/%zz']) {
    expect(decodeURIComponent(decodeURIComponent(pathParam(path)))).toBe(path);
    expect(pathParam(path)).not.toContain('/');
  }
});
