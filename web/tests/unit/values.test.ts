// Highlight ranges, units and the request text: the rules whose faults would show wrong marks,
// wrong bounds or inexact numbers on the wire.
import { expect, test } from '@playwright/test';
import { toJson } from '../../src/lib/api';
import { splitHighlights, validRanges } from '../../src/lib/highlight';
import { squarify } from '../../src/lib/treemap';
import { dayEndTicks, dayStartTicks, sizeBound, ticksFromUnixMs } from '../../src/lib/units';

test('highlight ranges cut UTF-16 text, and a list breaking any rule is ignored whole', () => {
  expect(splitHighlights('報告report.txt', [2, 8])).toEqual([
    { text: '報告', mark: false },
    { text: 'report', mark: true },
    { text: '.txt', mark: false },
  ]);
  // An astral character takes two UTF-16 units.
  expect(splitHighlights('😀ab', [2, 3]).filter((p) => p.mark)).toEqual([{ text: 'a', mark: true }]);
  const invalid: [string, number[]][] = [
    ['odd length', [0, 2, 3]],
    ['empty range', [1, 1]],
    ['backwards', [3, 1]],
    ['overlapping', [0, 3, 2, 4]],
    ['past the end', [0, 11]],
    ['negative', [-1, 2]],
  ];
  for (const [label, ranges] of invalid) {
    expect(validRanges(ranges, 10), label).toBe(false);
    expect(splitHighlights('0123456789', ranges), label).toEqual([{ text: '0123456789', mark: false }]);
  }
  expect(validRanges([0, 2, 2, 4], 10)).toBe(true);
});

test('size bounds use 1024 and drop the fraction; dates become exact 1601 ticks', () => {
  expect(sizeBound('1.5', 'KB')).toBe(1536);
  expect(sizeBound('0.3', 'KB')).toBe(307);
  expect(sizeBound('2', 'GB')).toBe(2147483648);
  expect(sizeBound('', 'MB')).toBeUndefined();
  expect(sizeBound('-1', 'MB')).toBeUndefined();
  expect(sizeBound('x', 'B')).toBeUndefined();
  // 1970-01-01 is 11644473600 s after 1601-01-01; ticks are 100 ns.
  expect(ticksFromUnixMs(0)).toBe(116444736000000000n);
  expect(ticksFromUnixMs(1_700_000_000_123)).toBe(133444736001230000n);
  const start = dayStartTicks('2024-05-01')!;
  const end = dayEndTicks('2024-05-01')!;
  expect(end - start).toBe(86_399_999n * 10_000n);
  expect(dayStartTicks('')).toBeUndefined();
});

test('bigint members are written as exact JSON integers', () => {
  expect(toJson({ a: 133444736001230001n, b: 'x', c: [1n] })).toBe('{"a":133444736001230001,"b":"x","c":[1]}');
  expect(toJson({ s: '\u0000big0\u0000' })).toBe('{"s":"\\u0000big0\\u0000"}');
});

test('the treemap fills its box with areas in proportion and no overlap', () => {
  const weights = [50, 20, 12, 8, 6, 3, 1, 0];
  const box = { x: 10, y: 20, w: 300, h: 200 };
  const rects = squarify(weights, box);
  expect(rects[7]).toBeNull();
  const total = weights.reduce((a, b) => a + b, 0);
  rects.slice(0, 7).forEach((r, i) => {
    expect(r!.w * r!.h).toBeCloseTo((weights[i] / total) * box.w * box.h, 6);
    expect(r!.x).toBeGreaterThanOrEqual(box.x - 1e-9);
    expect(r!.y).toBeGreaterThanOrEqual(box.y - 1e-9);
    expect(r!.x + r!.w).toBeLessThanOrEqual(box.x + box.w + 1e-9);
    expect(r!.y + r!.h).toBeLessThanOrEqual(box.y + box.h + 1e-9);
  });
  for (let i = 0; i < 7; i++) {
    for (let j = i + 1; j < 7; j++) {
      const [a, b] = [rects[i]!, rects[j]!];
      const overlap = Math.max(0, Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)) * Math.max(0, Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y));
      expect(overlap, `${i} and ${j}`).toBeLessThan(1e-6);
    }
  }
});
