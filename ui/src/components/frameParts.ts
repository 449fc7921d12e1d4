// Pure rules of the frame: tab titles, the S3 location pattern of the search box, ages.
import type { TFunction } from "../lib/i18n";

export const TAB_ICON_KEYS = ["home", "star", "recent", "upload", "download", "settings", "sync", "search", "guide"];
const TRANSLATED_TITLES = ["Explorer", "Buckets", "Home", "Favorites", "Recent", "Downloads", "Uploads", "Settings", "Guide"];

export function tabTitle(t: TFunction, title: string, icon: string): string {
  if (icon === "folder" || icon === "bucket" || icon === "search") return title;
  if (title === "Sync") return t("Backup");
  return TRANSLATED_TITLES.includes(title) ? t(title) : title;
}

const LOCATION = /^s3:\/\/([A-Za-z0-9][A-Za-z0-9.-]{1,61}[A-Za-z0-9])(?:@([A-Za-z0-9-]+))?(?:\/(.*))?$/;

/** An S3 location typed in the search box: bucket, region if given, and the folder to open. */
export function parseLocation(text: string): { bucket: string; region: string | null; folder: string } | null {
  const m = LOCATION.exec(text);
  if (!m) return null;
  const path = m[3] ?? "";
  let folder: string;
  if (path === "") folder = "";
  else if (!path.endsWith("/") && /\.[A-Za-z0-9]{2,10}$/.test(path)) folder = path.slice(0, path.lastIndexOf("/") + 1);
  else folder = `${path.replace(/\/+$/, "")}/`;
  return { bucket: m[1]!, region: m[2] ?? null, folder };
}

export function bucketRoute(bucket: string, region: string, prefix = ""): string {
  const q = new URLSearchParams({ name: bucket, region });
  if (prefix) q.set("prefix", prefix);
  return `/bucket?${q.toString()}`;
}

export function cacheAgeText(t: TFunction, ms: number): string {
  const minutes = Math.floor(ms / 60_000);
  if (ms < 60_000) return t("just now");
  if (minutes < 60) return t("{minutes}m ago", { minutes });
  return t("{hours}h ago", { hours: Math.floor(minutes / 60) });
}
