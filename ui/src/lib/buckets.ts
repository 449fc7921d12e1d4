// The bucket list of the active profile, cached per profile for half an hour and shared by
// every component that asks at the same time.
import { useCallback, useEffect, useRef, useState } from "react";
import { bucketApi, errorText, subscribeCacheInvalidation } from "./api";
import { t } from "./i18n";
import { useProfileStore, useSettingsStore } from "./stores";

export interface BucketWithRegion {
  name: string;
  region?: string | null;
  creation_date?: string | null;
}
export const BUCKET_CACHE_TTL_MS = 1_800_000;
export const FOCUS_REFRESH_AGE_MS = 60_000;

const cache = new Map<string, { data: BucketWithRegion[]; timestamp: number }>();
const inFlight = new Map<string, Promise<BucketWithRegion[]>>();

export function invalidateBucketCache(profileId?: string): void {
  if (profileId === undefined) cache.clear();
  else cache.delete(profileId);
}

subscribeCacheInvalidation((kind) => {
  cache.clear();
  if (kind === "buckets") inFlight.clear();
});

function request(profileId: string): Promise<BucketWithRegion[]> {
  const running = inFlight.get(profileId);
  if (running) return running;
  const p = bucketApi.listBucketsWithRegions<BucketWithRegion[]>();
  inFlight.set(profileId, p);
  const drop = () => {
    if (inFlight.get(profileId) === p) inFlight.delete(profileId);
  };
  p.then(drop, drop);
  return p;
}

export function useBuckets({ enabled = true }: { enabled?: boolean } = {}) {
  const profileId = useProfileStore((s) => s.activeProfileId);
  const [buckets, setBuckets] = useState<BucketWithRegion[]>([]);
  const [isLoading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [cacheTime, setCacheTime] = useState<number | null>(null);
  const generation = useRef(0);
  const mounted = useRef(true);

  const fetchBuckets = useCallback(async (force = false) => {
    const pid = useProfileStore.getState().activeProfileId;
    if (!pid) {
      generation.current++;
      setBuckets([]);
      setLoading(false);
      setCacheTime(null);
      return;
    }
    const hit = cache.get(pid);
    if (!force && hit && Date.now() - hit.timestamp < BUCKET_CACHE_TTL_MS) {
      setBuckets(hit.data);
      setCacheTime(hit.timestamp);
      return;
    }
    const mine = ++generation.current;
    setLoading(true);
    setError(null);
    const current = () => mounted.current && generation.current === mine && useProfileStore.getState().activeProfileId === pid;
    try {
      const data = await request(pid);
      if (current()) {
        const now = Date.now();
        setBuckets(data);
        setCacheTime(now);
        cache.set(pid, { data, timestamp: now });
      }
    } catch (e) {
      if (current()) {
        const text = errorText(e);
        setError(text || t("Failed to load buckets"));
        setBuckets([]);
        setCacheTime(null);
      }
    } finally {
      if (generation.current === mine && mounted.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => {
    if (enabled) void fetchBuckets(false);
  }, [profileId, enabled, fetchBuckets]);
  useEffect(
    () =>
      subscribeCacheInvalidation((kind) => {
        setCacheTime(null);
        if (kind === "buckets") {
          generation.current++;
          if (enabled) void fetchBuckets(true);
        }
      }),
    [enabled, fetchBuckets],
  );
  useEffect(() => {
    const onVisible = () => {
      const pid = useProfileStore.getState().activeProfileId;
      if (document.visibilityState !== "visible" || !enabled || !pid || !useSettingsStore.getState().autoRefreshOnFocus) return;
      const hit = cache.get(pid);
      if (!hit || Date.now() - hit.timestamp > FOCUS_REFRESH_AGE_MS) void fetchBuckets(true);
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => document.removeEventListener("visibilitychange", onVisible);
  }, [enabled, fetchBuckets]);

  const refresh = useCallback(async () => {
    const pid = useProfileStore.getState().activeProfileId;
    if (pid) cache.delete(pid);
    try {
      await bucketApi.refreshS3Client();
    } catch (e) {
      console.error("Could not refresh the storage client:", e);
    }
    await fetchBuckets(true);
  }, [fetchBuckets]);

  return {
    buckets,
    isLoading,
    error,
    refresh,
    fetchBuckets,
    isCached: cacheTime !== null && !isLoading,
    cacheAge: cacheTime === null ? null : Date.now() - cacheTime,
  };
}
