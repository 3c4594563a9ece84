// The encodings of the desktop layer, kept apart from the page code so they can be tested alone.

// Standard Base64 of bytes, encoded in slices of 32,768 bytes (a whole slice is a multiple of
// three bytes, so the slices join without padding in between).
export function bytesToBase64(bytes: Uint8Array): string {
  const slice = 32_768 - (32_768 % 3);
  let out = '';
  for (let at = 0; at < bytes.length; at += slice) {
    out += btoa(String.fromCharCode(...bytes.subarray(at, at + slice)));
  }
  return out;
}

// The route with the parameters of "navigate-with-params" (Base64 of a JSON object) as its query.
export function routeWithParams(route: string, paramsBase64: string): string {
  let params: unknown;
  try {
    params = JSON.parse(new TextDecoder().decode(Uint8Array.from(atob(paramsBase64), (c) => c.charCodeAt(0))));
  } catch {
    return route;
  }
  if (!params || typeof params !== 'object' || Array.isArray(params)) return route;
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params as Record<string, unknown>)) {
    if (value !== null && value !== undefined) query.set(key, typeof value === 'string' ? value : JSON.stringify(value));
  }
  const text = query.toString();
  return text ? `${route}${route.includes('?') ? '&' : '?'}${text}` : route;
}

// The bytes of standard Base64 text, decoded in slices of 64 KiB of text (a multiple of four
// characters, so every slice decodes alone): a dropped file's chunk is megabytes of text, and one
// atob over all of it is slow and holds a second copy of it as a string.
export function bytesFromBase64(text: string): Uint8Array {
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - pad);
  let at = 0;
  for (let i = 0; i < text.length; i += 65_536) {
    const raw = atob(text.slice(i, i + 65_536));
    for (let k = 0; k < raw.length; k++) out[at++] = raw.charCodeAt(k);
  }
  return out;
}
