// Pure rules of the bucket page: listing rows, their order and filter, merged pages, paste
// names, local paths and the sizes shown.

export interface ObjectEntry {
  key: string;
  last_modified: string | null;
  size: number;
  storage_class: string | null;
}

export interface ObjectListing {
  objects: ObjectEntry[];
  common_prefixes: string[];
  next_continuation_token: string | null;
  is_truncated?: boolean;
  prefix: string;
  bucket_region: string | null;
}

export type SortField = "name" | "size" | "date" | "class";
export type SortDirection = "asc" | "desc";

export interface Row {
  key: string;
  name: string;
  isFolder: boolean;
  size: number;
  modified: string;
  modifiedMs: number;
  storageClass: string;
}

import { lastSegment } from "../../lib/format";

export { formatSize, lastSegment } from "../../lib/format";

/** The extension after the last "." when that dot is not the name's first character. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function folderRow(prefix: string): Row {
  return { key: prefix, name: lastSegment(prefix), isFolder: true, size: 0, modified: "", modifiedMs: 0, storageClass: "STANDARD" };
}

// One date formatter per locale: making one per row would dominate the cost of a listing page.
const formatters = new Map<string, Intl.DateTimeFormat>();
function dateText(ms: number, locale: string): string {
  let f = formatters.get(locale);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, { dateStyle: "short", timeStyle: "medium" });
    formatters.set(locale, f);
  }
  return f.format(ms);
}

// The row of each listed object, per locale: a new page of a long listing builds only its own
// rows, not again the thousands already loaded.
const rowCache = new Map<string, WeakMap<ObjectEntry, Row>>();
function cachedObjectRow(o: ObjectEntry, locale: string): Row {
  let rows = rowCache.get(locale);
  if (!rows) {
    rows = new WeakMap();
    rowCache.set(locale, rows);
  }
  let row = rows.get(o);
  if (!row) {
    row = objectRow(o, locale);
    rows.set(o, row);
  }
  return row;
}

export function objectRow(o: ObjectEntry, locale: string): Row {
  const ms = o.last_modified ? Date.parse(o.last_modified) : NaN;
  const segment = o.key.split("/").pop();
  return {
    key: o.key,
    name: segment === undefined || segment === "" ? o.key : segment,
    isFolder: false,
    size: o.size ?? 0,
    modified: Number.isFinite(ms) ? dateText(ms, locale) : "",
    modifiedMs: Number.isFinite(ms) ? ms : 0,
    storageClass: o.storage_class ?? "STANDARD",
  };
}

/** Folders first; within each group by the field, negated for "desc". */
export function compareRows(field: SortField, direction: SortDirection, collator: Intl.Collator) {
  const sign = direction === "desc" ? -1 : 1;
  return (a: Row, b: Row): number => {
    if (a.isFolder !== b.isFolder) return a.isFolder ? -1 : 1;
    let c: number;
    if (field === "size") c = a.size - b.size;
    else if (field === "date") c = a.modifiedMs - b.modifiedMs;
    else if (field === "class") c = collator.compare(a.storageClass, b.storageClass);
    else c = collator.compare(a.name, b.name);
    return sign * c;
  };
}

/** Clicking a header: the same field toggles, a new one starts "asc" for name and class, "desc" else. */
export function nextSort(current: { field: SortField; direction: SortDirection }, clicked: SortField) {
  if (current.field === clicked) return { field: clicked, direction: current.direction === "asc" ? "desc" : ("asc" as SortDirection) };
  return { field: clicked, direction: (clicked === "name" || clicked === "class" ? "asc" : "desc") as SortDirection };
}

/** The rows of a listing, optionally only those whose key contains the filter (lower case). */
export function buildRows(listing: ObjectListing | null, locale: string, filter: string): Row[] {
  if (!listing) return [];
  const needle = filter.trim().toLowerCase();
  const keep = (key: string) => needle === "" || key.toLowerCase().includes(needle);
  return [
    ...listing.common_prefixes.filter(keep).map(folderRow),
    ...listing.objects.filter((o) => keep(o.key)).map((o) => cachedObjectRow(o, locale)),
  ];
}

/** Objects by key, one entry per key: a later entry replaces an earlier one in its earlier place. */
export function uniqueByKey<T extends { key: string }>(entries: T[]): T[] {
  const at = new Map<string, number>();
  const out: T[] = [];
  for (const e of entries) {
    const i = at.get(e.key);
    if (i === undefined) {
      at.set(e.key, out.length);
      out.push(e);
    } else out[i] = e;
  }
  return out;
}

/** The next page merged into the loaded ones; the first page's prefix is kept. */
export function mergePages(first: ObjectListing, next: ObjectListing): ObjectListing {
  const prefixes = [...first.common_prefixes];
  const known = new Set(prefixes);
  for (const p of next.common_prefixes) if (!known.has(p)) (known.add(p), prefixes.push(p));
  return {
    ...next,
    objects: uniqueByKey([...first.objects, ...next.objects]),
    common_prefixes: prefixes,
    prefix: first.prefix,
  };
}

/** The name a pasted item gets when it would land on itself: name-{ms}.ext (folders keep "/"). */
export function collisionName(name: string, isFolder: boolean, now: number): string {
  const dot = name.lastIndexOf(".");
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const suffix = dot > 0 ? `.${name.slice(dot + 1)}` : "";
  return `${stem}-${now}${suffix}${isFolder ? "/" : ""}`;
}

export interface PasteItem {
  bucket: string;
  region: string;
  key: string;
  isFolder: boolean;
}

/** Where one clipboard item goes in the current folder, or null when a move would not move it. */
export function pasteDestination(item: PasteItem, view: { bucket: string; region: string; prefix: string }, mode: "copy" | "move", now: number): string | null {
  const name = lastSegment(item.key);
  const target = `${view.prefix}${name}${item.isFolder ? "/" : ""}`;
  const sameSpot = item.bucket === view.bucket && item.region === view.region && target === item.key;
  if (!sameSpot) return target;
  // Cut and paste into the same folder leaves the item where it is.
  if (mode === "move") return null;
  return `${view.prefix}${collisionName(name, item.isFolder, now)}`;
}

/** A folder path and a name joined with the folder's own separator. */
export function joinLocalPath(folder: string, name: string): string {
  const sep = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  return `${folder.replace(/[\\/]+$/, "")}${sep}${name.replace(/^[\\/]+/, "")}`;
}

/** The new key of a rename, or null when the name is unchanged. */
export function renameTarget(key: string, newName: string): string | null {
  const isFolder = key.endsWith("/");
  const base = isFolder ? key.slice(0, -1) : key;
  const parent = base.slice(0, base.lastIndexOf("/") + 1);
  const name = newName.trim();
  if (name === lastSegment(key)) return null;
  return `${parent}${name}${isFolder ? "/" : ""}`;
}

export const hasSlash = (name: string) => /[\\/]/.test(name);

/** The key a new folder gets: the name trimmed of spaces and outer slashes, under the prefix. */
export const newFolderKey = (prefix: string, name: string) => `${prefix}${name.trim().replace(/^\/+|\/+$/g, "")}/`;

/** Runs `work` over the items in batches of `size`, a batch at a time, stopping at the first failure. */
export async function inBatches<T>(items: T[], size: number, work: (item: T) => Promise<void>, pauseMs = 0): Promise<void> {
  for (let i = 0; i < items.length; i += size) {
    if (i > 0 && pauseMs > 0) await new Promise((r) => setTimeout(r, pauseMs));
    await Promise.all(items.slice(i, i + size).map(work));
  }
}

export const isAccessError = (text: string) => /access|denied|forbidden|permission/.test(text.toLowerCase());
