// The request that the search form makes: which members go out, in which units and forms.
import { expect, test } from '@playwright/test';
import { buildRequest, type SearchForm } from '../../src/pages/search_request';

const base: SearchForm = {
  text: '',
  mode: 'wildcard',
  searchBy: 'name',
  caseSensitive: false,
  kind: 0,
  ext: '',
  wildcard: { match_prefix: false, match_suffix: true, match_whole_word: false, match_diacritics: false, ignore_punctuation: false, ignore_whitespace: false },
  sizeMin: '',
  sizeMax: '',
  sizeUnit: 'KB',
  dateFrom: '',
  dateTo: '',
  highlight: 'match',
  pinFirst: true,
  useGroups: true,
  drives: [],
  sortBy: 'name',
  sortAsc: true,
};

test('the form makes the request members the search route expects', () => {
  const cases: [string, Partial<SearchForm>, boolean, Record<string, unknown>][] = [
    ['empty asks for everything', {}, false, { search_content: '*', content_plugin: [''], highlight: 'match' }],
    ['simple syntax becomes tokens', { text: 'a b|c' }, false, { search_content: 'a<and>b<or>c' }],
    ['regex goes verbatim, without wildcard options', { text: 'a b(', mode: 'regex' }, false, { search_content: 'a b(', wildcard_param: undefined }],
    ['wildcard options only in wildcard mode', {}, false, { wildcard_param: base.wildcard }],
    ['extensions only for files', { kind: 1, ext: 'pdf' }, false, { kind: 1, ext: undefined }],
    ['extensions split and without dots', { kind: 2, ext: '.pdf, txt;md' }, false, { ext: ['pdf', 'txt', 'md'] }],
    ['size bounds in bytes', { sizeMin: '1.5', sizeMax: '2', sizeUnit: 'MB' }, false, { size_left: 1572864, size_right: 2097152 }],
    ['pins and groups only with annotations on', {}, false, { pin_priority: undefined, use_groups: undefined }],
    ['pins and groups follow the form', { pinFirst: false }, true, { pin_priority: false, use_groups: true }],
    ['drives become a scope', { drives: [0, 2] }, false, { drive_scope: { drive_indices: [0, 2] } }],
    ['no highlight member when off', { highlight: 'off' }, false, { highlight: undefined }],
  ];
  for (const [label, change, annotations, expected] of cases) {
    const built = buildRequest({ ...base, ...change }, annotations);
    expect(built.ok, label).toBe(true);
    if (!built.ok) continue;
    const request = built.request as unknown as Record<string, unknown>;
    for (const [key, value] of Object.entries(expected)) expect(request[key], `${label}: ${key}`).toEqual(value);
  }
});

test('a faulty expression makes no request, and dates become tick bounds', () => {
  expect(buildRequest({ ...base, text: 'a & b' }, false)).toEqual({ ok: false, message: 'Missing operand at byte 6' });
  const built = buildRequest({ ...base, dateFrom: '2024-01-01', dateTo: '2024-01-01' }, false);
  if (!built.ok) throw new Error(built.message);
  expect(typeof built.request.modified_left).toBe('bigint');
  expect(built.request.modified_right! - built.request.modified_left!).toBe(863_999_990_000n);
});
