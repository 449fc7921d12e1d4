// The pure rules of the object dialogs: sizes, link lifetimes, version history pages and the
// names shown in titles.
import type { TFunction } from "../../../lib/i18n";

export { formatSize, lastSegment as nameOfKey } from "../../../lib/format";

/** A folder target always ends in "/", so that no sibling sharing its prefix is touched. */
export const folderTarget = (key: string) => (key === "" || key.endsWith("/") ? key : `${key}/`);

export const MAX_PRESIGN_SECONDS = 604_800;
export const LIFETIMES = [
  { label: "15 minutes", seconds: 900 },
  { label: "1 hour", seconds: 3_600 },
  { label: "6 hours", seconds: 21_600 },
  { label: "12 hours", seconds: 43_200 },
  { label: "24 hours", seconds: 86_400 },
  { label: "7 days", seconds: 604_800 },
] as const;
export const UNITS = [
  { label: "Seconds", seconds: 1 },
  { label: "Minutes", seconds: 60 },
  { label: "Hours", seconds: 3_600 },
  { label: "Days", seconds: 86_400 },
] as const;

/** A custom value that does not read as a whole number counts as 0. */
export function customSeconds(value: string, unitSeconds: number): number {
  const trimmed = value.trim();
  const n = /^[+-]?\d+$/.test(trimmed) ? Number(trimmed) : 0;
  return n * unitSeconds;
}

/** The refusal of a lifetime before anything is sent, or an empty text. */
export function lifetimeProblem(t: TFunction, seconds: number): string {
  if (!(seconds > 0)) return t("Expiry time must be greater than 0");
  if (seconds > MAX_PRESIGN_SECONDS) return t("Expiry cannot exceed 7 days (604800 seconds) for most AWS credential types");
  return "";
}

/** A lifetime in its largest unit, rounded to a whole number. */
export function durationText(t: TFunction, seconds: number): string {
  if (seconds < 60) return seconds === 1 ? t("{count} second", { count: 1 }) : t("{count} seconds", { count: seconds });
  if (seconds < 3_600) {
    const n = Math.round(seconds / 60);
    return n === 1 ? t("{count} minute", { count: n }) : t("{count} minutes", { count: n });
  }
  if (seconds < 86_400) {
    const n = Math.round(seconds / 3_600);
    return n === 1 ? t("{count} hour", { count: n }) : t("{count} hours", { count: n });
  }
  const n = Math.round(seconds / 86_400);
  return n === 1 ? t("{count} day", { count: n }) : t("{count} days", { count: n });
}

export interface Cursor {
  key_marker: string;
  version_id_marker: string;
}
export interface ObjectVersion {
  version_id: string;
  is_latest: boolean;
  is_delete_marker: boolean;
  size: number | null;
  modified: string | null;
  etag?: string | null;
}
export interface VersionPage {
  versioning: string;
  versions: ObjectVersion[];
  next: Cursor | null;
}

export const MAX_HISTORY_PAGES = 100;

/** Whether a new page's cursor repeats one already loaded (the listing would loop). */
export const cursorRepeats = (pages: VersionPage[], next: Cursor | null) =>
  next !== null && pages.some((p) => p.next !== null && p.next.key_marker === next.key_marker && p.next.version_id_marker === next.version_id_marker);

/** The row's state label key. */
export function versionState(v: ObjectVersion): string {
  if (v.is_delete_marker) return v.is_latest ? "Current deletion" : "Delete marker";
  return v.is_latest ? "Current" : "Older version";
}

/** The warning for a bucket whose versioning is not on, or null. */
export function versioningWarning(t: TFunction, status: string): string | null {
  if (status === "Enabled") return null;
  if (status === "Suspended") return t("Bucket versioning is suspended. History is read-only. Restore requires versioning to be enabled through your storage provider.");
  if (status === "Disabled") return t("Bucket versioning is disabled. History is read-only. Restore requires versioning to be enabled through your storage provider.");
  return t("Bucket versioning is {status}. History is read-only. Restore requires versioning to be enabled through your storage provider.", { status: status.toLowerCase() });
}

/** A version can be restored when versioning is on, a current version exists and it is an older data version. */
export const restorable = (v: ObjectVersion, current: ObjectVersion | undefined, versioning: string) =>
  versioning === "Enabled" && current !== undefined && !v.is_latest && !v.is_delete_marker;

/** A time text in the locale's format, or null when it is missing or unreadable. */
export function localTime(text: string | null | undefined, locale: string): string | null {
  if (!text) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : new Date(ms).toLocaleString(locale);
}
