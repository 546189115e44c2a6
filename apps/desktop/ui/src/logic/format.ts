// Formatters shared by the screens; free of the DOM so node can test them.

/** A device ID in three groups of three; anything that is not nine digits is left as it is. */
export function formatDeviceId(id: string): string {
  const digits = id.replace(/[\s-]/g, '');
  if (!/^\d{9}$/.test(digits)) return id;
  return `${digits.slice(0, 3)} ${digits.slice(3, 6)} ${digits.slice(6)}`;
}

const units = ['KB', 'MB', 'GB', 'TB'];

/** 1536 → "1.5 KB", 10485760 → "10 MB"; one decimal below 10, whole numbers from 10 up. */
export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  // 9.99 would read "10.0" with one decimal; from there on whole numbers are shown.
  const shown = Math.round(value * 10) < 100 ? value.toFixed(1) : String(Math.round(value));
  return `${shown} ${units[unit]}`;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** Recording clock: "mm:ss", or "h:mm:ss" from one hour on. */
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

/** Share of a transfer done, 0..100. */
export function percentOf(bytes: number, size: number): number {
  if (size <= 0) return 0;
  return Math.min(100, Math.round((bytes / size) * 100));
}

/** The part after the last slash or backslash; empty when the path ends with one. */
export function fileNameOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(i + 1);
}

/** The last non-empty piece of a path, or the whole text when it has none. */
export function lastPieceOf(path: string): string {
  const pieces = path.split(/[\\/]/).filter((p) => p !== '');
  return pieces.length ? pieces[pieces.length - 1] : path;
}

/** What the user typed as a target, with every white-space character removed. */
export function compactTarget(target: string): string {
  return target.replace(/\s/g, '');
}

/** "1 file", "3 files". */
export function countOf(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}
