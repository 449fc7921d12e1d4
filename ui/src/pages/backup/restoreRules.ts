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

/** A folder of a snapshot in the snapshot's own form: trailing separators dropped, a Windows
 *  "C:\\Users\\me" as "/C/Users/me" (as the back end writes it for the engine). */
function snapshotPath(path: string): string {
  const p = path.replace(/[\\/]+$/, "");
  if (p === "") return "/";
  const drive = /^([A-Za-z]):(.*)$/.exec(p);
  if (!drive) return p;
  const letter = (drive[1] ?? "").toUpperCase();
  const rest = (drive[2] ?? "").replace(/\\/g, "/").replace(/^\/+/, "");
  return rest === "" ? `/${letter}` : `/${letter}/${rest}`;
}

/** Whether the encrypted backups' engine (its version text, "restic 0.14.0") restores one folder of
 *  a snapshot below the chosen folder with the folder's whole path: restic before 0.15 does (an
 *  unknown version is taken as the bundled 0.14). */
function restoresBelowTarget(engineVersion: string | null): boolean {
  const m = /(\d+)\.(\d+)/.exec(engineVersion ?? "");
  if (!m) return true;
  return Number(m[1]) === 0 && Number(m[2]) < 15;
}

/** The folder where a snapshot restore of `root` (null: the whole snapshot) into `folder` puts the files. */
export function snapshotRestoreFolder(folder: string, root: string | null, engineVersion: string | null): string {
  const base = folder.length > 1 ? folder.replace(/\/+$/, "") : folder;
  if (root === null || !restoresBelowTarget(engineVersion)) return base;
  const inside = snapshotPath(root);
  if (inside === "/") return base;
  return `${base === "/" ? "" : base}${inside}`;
}
