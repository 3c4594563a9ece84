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

// The bytes of standard Base64 text.
export function bytesFromBase64(text: string): Uint8Array {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}
