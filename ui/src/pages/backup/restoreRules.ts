// The restore tab's rules: the key file's default name and the times a restore request carries.
import { t as translateNow } from "../../lib/i18n";
import type { ConnectionSummary, Place } from "./types";

/** At most this many characters, and this many bytes in UTF-8 (file systems allow 255 bytes). */
const KEY_FILE_NAME_LIMIT = 100;
const KEY_FILE_NAME_BYTES = 200;
/** The backup's name keeps at least this many characters when the place needs the room. */
const KEY_FILE_MIN_NAME = 24;
/** The fingerprint's first two groups ("3F2A-9C1B"), which tell apart keys whose places read alike. */
const KEY_FILE_TAG_LENGTH = 9;
export const KEY_FILE_EXTENSION = "queltkey";

const utf8 = new TextEncoder();
const fits = (text: string) => [...text].length <= KEY_FILE_NAME_LIMIT && utf8.encode(text).length <= KEY_FILE_NAME_BYTES;

/**
 * Runs of the characters file systems refuse, of control characters and of the direction marks
 * that could make a name read otherwise than it is, as one "-"; runs of white space as one blank.
 */
const fileText = (text: string) =>
  text
    .replace(/[\\/:*?"<>|\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]+/g, "-")
    .replace(/\s+/g, " ")
    .trim();

/** The place of an encrypted backup as a part of a file name: its path, or bucket and prefix, or connection and path. */
export function keyFilePlace(place: Place, connections: readonly Pick<ConnectionSummary, "id" | "name">[]): string {
  switch (place.kind) {
    case "local":
      return place.path;
    case "storage":
      return `${place.bucket}/${place.prefix}`;
    case "connection":
      return `${connections.find((c) => c.id === place.connection_id)?.name ?? translateNow("Deleted connection")}/${place.path}`;
  }
}

/**
 * "Quelt Secure Data - {name} - {place} - {fingerprint tag}.queltkey" with the characters file
 * systems refuse replaced, so the key files of one plan's destinations (one backup name, one key
 * each) never share a name. Too long, the name is cut at its end and the place at its start (its
 * last folders tell places apart); the tag is never cut. Without a place: "Quelt Secure Data -
 * {name}.queltkey", cut to 100 characters.
 */
export function keyFileName(backupName: string, place = "", fingerprint = ""): string {
  let name = [...fileText(backupName)];
  let where = [...fileText(place).replace(/^[-\s]+|[-\s]+$/g, "")];
  const tag = fileText(fingerprint.slice(0, KEY_FILE_TAG_LENGTH));
  const text = () => ["Quelt Secure Data", name.join("").trim(), where.join("").trim(), tag].filter((part) => part !== "").join(" - ");
  while (!fits(text()) && name.length > KEY_FILE_MIN_NAME) name = name.slice(0, -1);
  while (!fits(text()) && where.length > 0) where = where.slice(1);
  while (!fits(text()) && name.length > 0) name = name.slice(0, -1);
  return `${text()}.${KEY_FILE_EXTENSION}`;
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
