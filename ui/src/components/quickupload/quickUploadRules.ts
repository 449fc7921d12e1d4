// Pure rules of the quick-upload dialog.
import type { TFunction } from "../../lib/i18n";

export interface QuickUploadItem {
  path: string;
  is_dir: boolean;
}
export interface QuickUploadRequest {
  request_id: string;
  items: QuickUploadItem[];
  files: number;
  folders: number;
  created_at: number;
}
export interface PinnedDestination {
  id: string;
  profile_id: string;
  bucket: string;
  prefix: string;
  last_used_at?: number | null;
}
export interface QuickUploadQueued {
  count: number;
  profile_id: string;
  bucket: string;
  prefix: string;
}

/** Profile name › bucket › each part of the prefix. */
export function destinationLabel(profileName: string, bucket: string, prefix: string): string {
  return [profileName, bucket, ...prefix.split("/").filter((p) => p !== "")].join(" › ");
}

export const queuedText = (t: TFunction, count: number) => (count === 1 ? t("{count} file queued", { count }) : t("{count} files queued", { count }));

export function baseName(path: string): string {
  return path.split(/[/\\]/).filter((p) => p !== "").pop() ?? path;
}

/** The request's counts: "2 files and 1 folder", or the one that is above 0, or "". */
export function countsText(t: TFunction, files: number, folders: number): string {
  const f = files === 1 ? t("{count} file", { count: files }) : t("{count} files", { count: files });
  const d = folders === 1 ? t("{count} folder", { count: folders }) : t("{count} folders", { count: folders });
  if (files > 0 && folders > 0) return t("{files} and {folders}", { files: f, folders: d });
  if (files > 0) return f;
  if (folders > 0) return d;
  return "";
}

/** The folder a typed new-folder name leads to below `current`, or null when the name is unusable. */
export function addFolder(current: string, typed: string): string | null {
  const name = typed.trim().replace(/^\/+|\/+$/g, "");
  if (name === "") return null;
  if (name.split("/").some((p) => p === "" || p === "." || p === "..")) return null;
  return `${current}${name}/`;
}

/** The folder trail: the bucket root, then each folder up to the current one. */
export function folderTrail(prefix: string): { label: string; prefix: string }[] {
  const parts = prefix.split("/").filter((p) => p !== "");
  return parts.map((label, i) => ({ label, prefix: `${parts.slice(0, i + 1).join("/")}/` }));
}
