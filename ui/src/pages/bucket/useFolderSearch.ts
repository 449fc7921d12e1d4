// The bucket page's search: the quick filter of the folder's loaded rows, and the deep search of
// everything below the folder, whose answers count only for the view they were asked in and only
// while no newer search was asked.
import { useCallback, useDeferredValue, useEffect, useRef, useState } from "react";
import { errorText, objectApi } from "../../lib/api";
import { t as tNow } from "../../lib/i18n";
import { toast } from "../../lib/stores";
import type { ObjectEntry } from "./listing";

export const SEARCH_TIMEOUT_MS = 30_000;

export interface FolderSearch {
  /** The text in the search box. */
  search: string;
  deep: boolean;
  /** The quick filter's text (none while deep search is on). */
  filter: string;
  /** The deep search's objects for this view, when it has some. */
  shownDeep: { viewKey: string; objects: ObjectEntry[] } | null;
  runSearch: (text: string) => Promise<void>;
  onSearchChange: (value: string) => void;
  /** Empties the box and turns deep search off. */
  clear: () => void;
  onDeepChange: (checked: boolean) => void;
}

export function useFolderSearch(bucket: string, region: string, prefix: string, viewKey: string, locale: string): FolderSearch {
  const [search, setSearch] = useState("");
  const deferredSearch = useDeferredValue(search);
  const [deep, setDeep] = useState(false);
  const [deepResult, setDeepResult] = useState<{ viewKey: string; objects: ObjectEntry[] } | null>(null);
  const searchRequest = useRef(0);

  // A new view starts without the last one's results.
  useEffect(() => {
    setDeepResult(null);
  }, [viewKey]);

  const runSearch = useCallback(
    async (text: string) => {
      const query = text.trim();
      const mine = ++searchRequest.current;
      if (!query) return setDeepResult(null);
      const forView = viewKey;
      try {
        const timeout = new Promise<never>((_, reject) => setTimeout(() => reject(new Error(tNow("Search timed out after 30 seconds"))), SEARCH_TIMEOUT_MS));
        const result = (await Promise.race([objectApi.searchObjects(bucket, region, query, prefix), timeout])) as { objects: ObjectEntry[]; is_truncated: boolean; scanned_objects: number };
        if (mine !== searchRequest.current) return;
        setDeepResult({ viewKey: forView, objects: result.objects });
        const n = (v: number) => v.toLocaleString(locale);
        if (result.is_truncated) toast.info(tNow("Search Limit Reached"), tNow("Scanned {scanned} objects and returned {count} matches. Narrow the prefix or query to continue.", { scanned: n(result.scanned_objects), count: n(result.objects.length) }));
        else if (result.objects.length === 0) toast.info(tNow("No Results"), `${tNow("No objects found matching ")}"${query}"`);
      } catch (e) {
        if (mine !== searchRequest.current) return;
        setDeepResult(null);
        toast.error(tNow("Search failed"), errorText(e));
      }
    },
    [bucket, region, prefix, viewKey, locale],
  );
  const onSearchChange = (value: string) => {
    setSearch(value);
    searchRequest.current++;
    setDeepResult(null);
  };
  const onDeepChange = (checked: boolean) => {
    setDeep(checked);
    if (checked && search.trim()) void runSearch(search);
    if (!checked) (searchRequest.current++, setDeepResult(null));
  };

  return {
    search,
    deep,
    filter: deep ? "" : deferredSearch,
    shownDeep: deepResult && deepResult.viewKey === viewKey ? deepResult : null,
    runSearch,
    onSearchChange,
    clear: () => (onSearchChange(""), setDeep(false)),
    onDeepChange,
  };
}
