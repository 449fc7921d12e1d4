// The restore tab's rules: the key file's default name and the times a restore request carries.

const KEY_FILE_NAME_LIMIT = 100;
export const KEY_FILE_EXTENSION = "queltkey";

/** "Quelt Secure Data - {name}.queltkey" with the characters file systems refuse replaced. */
export function keyFileName(backupName: string): string {
  const cleaned = `Quelt Secure Data - ${backupName}`
    .replace(/[\\/:*?"<>|\u0000-\u001f]+/g, "-")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, KEY_FILE_NAME_LIMIT);
  return `${cleaned === "" ? "Quelt Secure Data" : cleaned}.${KEY_FILE_EXTENSION}`;
}

/** A local "YYYY-MM-DDTHH:MM" (a datetime-local field) as the UTC time it names, or null when not a time. */
export function localToUtc(local: string): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(local);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]));
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

/** The datetime-local text of a moment in local time, to the minute. */
export function localInput(ms: number): string {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}
