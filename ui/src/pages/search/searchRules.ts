// Pure rules of the search, recent and favourites pages: the bucket route of an entry, the
// relative time of a recent item, the highlighted part of a name, and the search across buckets
// with at most three requests at a time.
import type { TFunction } from "../../lib/i18n";
import type { HistoryItem } from "../../lib/stores";

/** The bucket route of a recent or favourite entry. */
export function entryRoute(
  bucket: string,
  region: string | null | undefined,
  prefix: string | undefined,
  discovered: Record<string, string>,
  profileRegion: string | null | undefined,
): string {
  const q = new URLSearchParams({ name: bucket });
  const r = region || discovered[bucket] || profileRegion;
  if (r) q.set("region", r);
  if (prefix) q.set("prefix", prefix);
  return `/bucket?${q.toString()}`;
}

/** Where opening an entry goes: the prefix to open and the tab's title and icon. */
export function entryTarget(item: HistoryItem, favourites: boolean): { prefix?: string; title: string; icon: string } {
  if (item.isFolder) {
    if (item.key === "") return { prefix: undefined, title: item.name, icon: favourites ? "bucket" : "folder" };
    return { prefix: item.key, title: item.name, icon: "folder" };
  }
  const cut = item.key.lastIndexOf("/");
  const folder = cut < 0 ? "" : item.key.slice(0, cut);
  return { prefix: folder === "" ? undefined : `${folder}/`, title: item.bucket, icon: "bucket" };
}

export function recentAge(t: TFunction, timestamp: number | undefined, now: number, formatDate: (ms: number) => string): string {
  const at = timestamp ?? 0;
  const ms = now - at;
  if (ms < 60_000) return t("Just now");
  if (ms < 3_600_000) return t("{count} min ago", { count: Math.floor(ms / 60_000) });
  if (ms < 86_400_000) {
    const count = Math.floor(ms / 3_600_000);
    return count === 1 ? t("{count} hour ago", { count }) : t("{count} hours ago", { count });
  }
  return formatDate(at);
}

/** Splits a text around the first case-blind occurrence of the query. */
export function highlightParts(text: string, query: string): { before: string; match: string; after: string } | null {
  if (query === "") return null;
  const i = text.toLowerCase().indexOf(query.toLowerCase());
  if (i < 0) return null;
  return { before: text.slice(0, i), match: text.slice(i, i + query.length), after: text.slice(i + query.length) };
}

export interface SearchBucket {
  name: string;
  region: string;
}
export type BucketSearchState = { state: "waiting" } | { state: "searching" } | { state: "done"; truncated: boolean; error?: string };

/**
 * Searches every bucket with at most `workers` requests at a time, in list order. Returns the
 * function that cancels it: no request starts afterwards and later answers are dropped.
 */
export function searchAcross<T>(
  buckets: SearchBucket[],
  search: (bucket: SearchBucket) => Promise<{ objects: T[]; is_truncated: boolean }>,
  onState: (bucket: string, state: BucketSearchState) => void,
  onResults: (bucket: SearchBucket, objects: T[]) => void,
  errorText: (e: unknown) => string,
  workers = 3,
): () => void {
  let cancelled = false;
  const queue = [...buckets];
  for (const b of buckets) onState(b.name, { state: "waiting" });
  const work = async () => {
    while (!cancelled && queue.length > 0) {
      const bucket = queue.shift()!;
      onState(bucket.name, { state: "searching" });
      try {
        const answer = await search(bucket);
        if (cancelled) return;
        onResults(bucket, answer.objects ?? []);
        onState(bucket.name, { state: "done", truncated: Boolean(answer.is_truncated) });
      } catch (e) {
        if (cancelled) return;
        onState(bucket.name, { state: "done", truncated: false, error: errorText(e) });
      }
    }
  };
  for (let i = 0; i < Math.min(workers, buckets.length); i++) void work();
  return () => {
    cancelled = true;
  };
}
