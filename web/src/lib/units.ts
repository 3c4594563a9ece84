// Units of the search filters and of result rows.

export type SizeUnit = 'B' | 'KB' | 'MB' | 'GB';
const FACTOR: Record<SizeUnit, number> = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3 };

// Bytes of a typed size bound: KB, MB and GB are powers of 1024 and the fraction is dropped.
// Empty, negative or unreadable input gives no bound.
export function sizeBound(value: string, unit: SizeUnit): number | undefined {
  if (value.trim() === '') return undefined;
  const n = Number(value);
  if (!Number.isFinite(n) || n < 0) return undefined;
  return Math.floor(n * FACTOR[unit]);
}

// Milliseconds between 1601-01-01 and 1970-01-01, both UTC.
const EPOCH_1601_MS = 11644473600000n;

// The index's time unit: 100-ns ticks since 1601-01-01 UTC, from milliseconds since 1970.
export function ticksFromUnixMs(ms: number): bigint {
  return (BigInt(Math.trunc(ms)) + EPOCH_1601_MS) * 10000n;
}

export function unixMsFromTicks(ticks: number): number {
  return ticks / 10000 - Number(EPOCH_1601_MS);
}

// Bounds of a date field ("2024-05-01", local time): its first and its last millisecond.
export function dayStartTicks(date: string): bigint | undefined {
  if (!date) return undefined;
  const ms = new Date(`${date}T00:00:00`).getTime();
  return Number.isNaN(ms) ? undefined : ticksFromUnixMs(ms);
}

export function dayEndTicks(date: string): bigint | undefined {
  if (!date) return undefined;
  const ms = new Date(`${date}T00:00:00`).getTime();
  if (Number.isNaN(ms)) return undefined;
  const next = new Date(ms);
  next.setDate(next.getDate() + 1);
  return ticksFromUnixMs(next.getTime() - 1);
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB', 'PB', 'EB'];
  let value = bytes / 1024;
  let i = 0;
  while (value >= 1024 && i < units.length - 1) {
    value /= 1024;
    i++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[i]}`;
}

export function formatTicks(ticks: number): string {
  if (!ticks) return '';
  const d = new Date(unixMsFromTicks(ticks));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A count with its noun, singular for one: "1 result", "2 results", "1,024 files".
export function countOf(count: number, noun: string, plural = `${noun}s`): string {
  return `${count.toLocaleString('en-US')} ${count === 1 ? noun : plural}`;
}
