// Formatters shared by the screens; free of the DOM so node can test them.

/** A device ID in three groups of three; anything that is not nine digits is left as it is. */
export function formatDeviceId(id: string): string {
  const digits = id.replace(/[\s-]/g, '');
  if (!/^\d{9}$/.test(digits)) return id;
  return `${digits.slice(0, 3)} ${digits.slice(3, 6)} ${digits.slice(6)}`;
}
