// The desktop layer's encodings: the export payload must be strict Base64 of the exact bytes
// (the program refuses anything else), and the parameters of a queued navigation become a query.
import { expect, test } from '@playwright/test';
import { bytesToBase64, routeWithParams } from '../../src/lib/desktop_codec';

test('export bytes are strict Base64 across the 32 KiB slices', () => {
  for (const size of [0, 1, 2, 3, 32_766, 32_767, 32_768, 100_000]) {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 131 + 7) & 0xff;
    const encoded = bytesToBase64(bytes);
    expect(encoded.length % 4).toBe(0);
    expect(encoded.slice(0, -2)).not.toContain('=');
    expect(Buffer.from(encoded, 'base64').equals(Buffer.from(bytes))).toBe(true);
  }
});

test('navigation parameters become the query of the route', () => {
  const b64 = (v: unknown) => Buffer.from(JSON.stringify(v)).toString('base64');
  expect(routeWithParams('/search', b64({ q: 'réport', scope: [1, 2] }))).toBe(
    '/search?q=r%C3%A9port&scope=%5B1%2C2%5D',
  );
  expect(routeWithParams('/search', b64({}))).toBe('/search');
  expect(routeWithParams('/search', b64([1]))).toBe('/search');
  expect(routeWithParams('/search', 'not base64!')).toBe('/search');
});
