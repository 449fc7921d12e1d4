// One folder's listing: the first page, further pages on demand, reloads after changes and on
// return to the window. Request numbers and the listing key drop every stale answer.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, objectApi, subscribeCacheInvalidation } from "../../lib/api";
import { t } from "../../lib/i18n";
import { useAppStore, useProfileStore, useSettingsStore } from "../../lib/stores";
import { type ObjectListing, type SortDirection, type SortField, mergePages } from "./listing";

export const REPEATED_CURSOR_TEXT = "Listing repeated its cursor. Refresh the folder before continuing.";
export const FOCUS_RELOAD_GAP_MS = 30_000;

export interface ListingState {
  listing: ObjectListing | null;
  loading: boolean;
  loadingMore: boolean;
  error: string | null;
  hasMore: boolean;
  region: string;
  load: (bypassCache?: boolean) => Promise<void>;
  loadMore: () => Promise<ObjectListing | null>;
  refresh: () => Promise<void>;
}

export function useObjectListing(bucket: string, routeRegion: string, prefix: string, field: SortField, direction: SortDirection): ListingState {
  const profileId = useProfileStore((s) => s.activeProfileId);
  const discovered = useAppStore((s) => s.discoveredRegions[bucket]);
  const region = discovered ?? routeRegion;
  const key = JSON.stringify([profileId, bucket, region, prefix, field, direction]);

  const [listing, setListing] = useState<ObjectListing | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [token, setToken] = useState<string | null>(null);
  const request = useRef(0);
  const shownKey = useRef<string | null>(null);
  const currentKey = useRef(key);
  currentKey.current = key;
  const state = useRef({ token, loading, loadingMore, listing });
  state.current = { token, loading, loadingMore, listing };
  const lastFocusReload = useRef(0);

  const load = useCallback(
    async (bypassCache = false) => {
      if (!bucket || !profileId) return;
      const mine = ++request.current;
      const forKey = key;
      if (shownKey.current !== forKey) {
        setListing(null);
        shownKey.current = forKey;
      }
      if (bypassCache) setToken(null);
      setLoading(true);
      setLoadingMore(false);
      setError(null);
      try {
        const page = (await objectApi.listObjects(bucket, region, prefix, "/", undefined, bypassCache, field, direction, profileId)) as ObjectListing;
        if (mine !== request.current || currentKey.current !== forKey) return;
        setListing(page);
        setToken(page.next_continuation_token ?? null);
        if (page.bucket_region && page.bucket_region !== region) useAppStore.getState().setDiscoveredRegion(bucket, page.bucket_region);
      } catch (e) {
        if (mine !== request.current) return;
        setError(errorText(e) || "Failed to load objects");
      } finally {
        if (mine === request.current) setLoading(false);
      }
    },
    [bucket, region, prefix, field, direction, profileId, key],
  );

  const loadMore = useCallback(async (): Promise<ObjectListing | null> => {
    const { token: used, loading: busy, loadingMore: busyMore, listing: shown } = state.current;
    if (!used || busy || busyMore || !shown || !profileId) return null;
    const mine = ++request.current;
    const forKey = key;
    setLoadingMore(true);
    try {
      const page = (await objectApi.listObjects(bucket, region, prefix, "/", used, false, field, direction, profileId)) as ObjectListing;
      if (mine !== request.current || currentKey.current !== forKey) return null;
      const merged = mergePages(state.current.listing ?? shown, page);
      setListing(merged);
      const next = page.next_continuation_token ?? null;
      if (next !== null && next === used) {
        setToken(null);
        setError(t(REPEATED_CURSOR_TEXT));
        return null;
      }
      setToken(next);
      return page;
    } catch (e) {
      if (mine === request.current) setError(errorText(e));
      return null;
    } finally {
      if (mine === request.current) setLoadingMore(false);
    }
  }, [bucket, region, prefix, field, direction, profileId, key]);

  const refresh = useCallback(async () => {
    shownKey.current = null;
    await load(true);
  }, [load]);

  // A new key: start over without bypassing the cache.
  useEffect(() => {
    if (shownKey.current === key) return;
    setToken(null);
    setError(null);
    void load(false);
  }, [key, load]);

  // Changes made through the command layer: forget and load again.
  useEffect(
    () =>
      subscribeCacheInvalidation((kind) => {
        if (kind !== "objects") return;
        request.current++;
        shownKey.current = null;
        setToken(null);
        void load(false);
      }),
    [load],
  );

  // Back to the window: reload at most once in 30 seconds, when the setting asks for it.
  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState !== "visible" || !bucket || !profileId) return;
      if (!useSettingsStore.getState().autoRefreshOnFocus) return;
      const now = Date.now();
      if (now - lastFocusReload.current < FOCUS_RELOAD_GAP_MS) return;
      lastFocusReload.current = now;
      void load(true);
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => document.removeEventListener("visibilitychange", onVisible);
  }, [bucket, profileId, load]);

  return { listing, loading, loadingMore, error, hasMore: token !== null, region, load, loadMore, refresh };
}
