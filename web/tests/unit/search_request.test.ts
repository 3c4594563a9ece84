// The request that the search form makes: which members go out, in which units and forms.
import { expect, test } from '@playwright/test';
import { buildRequest, initialForm, type AnnotationFlags, type SearchForm } from '../../src/pages/search_request';

const base: SearchForm = {
  ...initialForm,
  wildcard: { ...initialForm.wildcard, match_suffix: true },
};

test('the form makes the request members the search route expects', () => {
  const off = { enabled: false, anyPinned: false };
  const on = { enabled: true, anyPinned: true };
  const cases: [string, Partial<SearchForm>, AnnotationFlags, Record<string, unknown>][] = [
    ['empty asks for everything', {}, off, { search_content: '*', content_plugin: [''], highlight: 'match' }],
    ['simple syntax becomes tokens', { text: 'a b|c' }, off, { search_content: 'a<and>b<or>c' }],
    ['regex goes verbatim, without wildcard options', { text: 'a b(', mode: 'regex' }, off, { search_content: 'a b(', wildcard_param: undefined }],
    ['wildcard options only in wildcard mode', {}, off, { wildcard_param: base.wildcard }],
    ['extensions only for files', { kind: 1, ext: 'pdf' }, off, { kind: 1, ext: undefined }],
    ['extensions split and without dots', { kind: 2, ext: '.pdf, txt;md' }, off, { ext: ['pdf', 'txt', 'md'] }],
    ['size bounds in bytes', { sizeMin: '1.5', sizeMax: '2', sizeUnit: 'MB' }, off, { size_left: 1572864, size_right: 2097152 }],
    ['pins and groups only with annotations on', {}, off, { pin_priority: undefined, use_groups: undefined }],
    ['pins and groups follow the form', { pinFirst: false }, on, { pin_priority: false, use_groups: true }],
    ['pinned-first only once something is pinned', {}, { enabled: true, anyPinned: false }, { pin_priority: undefined, use_groups: true }],
    ['drives become a scope', { drives: [0, 2] }, off, { drive_scope: { drive_indices: [0, 2] } }],
    ['no highlight member when off', { highlight: 'off' }, off, { highlight: undefined }],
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
  expect(buildRequest({ ...base, text: 'a & b' }, { enabled: false, anyPinned: false })).toEqual({ ok: false, message: 'Missing operand at byte 6', at: 2 });
  const built = buildRequest({ ...base, dateFrom: '2024-01-01', dateTo: '2024-01-01' }, { enabled: false, anyPinned: false });
  if (!built.ok) throw new Error(built.message);
  expect(typeof built.request.modified_left).toBe('bigint');
  expect(built.request.modified_right! - built.request.modified_left!).toBe(863_999_990_000n);
});
