// The page's reload: the five backup lists asked at once, each shown as soon as it (and what its
// labels need) has come, the answers of the newest reload applied and older ones dropped,
// whatever order they finish in.
import type { BackupSettings, ConnectionSummary, PlanSummary, RepositorySummary, RunRecord } from "./types";

export interface BackupLists {
  plans: PlanSummary[];
  connections: ConnectionSummary[];
  history: RunRecord[];
  repositories: RepositorySummary[];
  settings: BackupSettings;
}
export type ListName = keyof BackupLists;
export const LIST_NAMES: readonly ListName[] = ["plans", "connections", "history", "repositories", "settings"];

export type Fetchers = { [K in ListName]: () => Promise<BackupLists[K]> };

/**
 * Lists shown together as soon as each group has come: the plans wait for the connections their
 * labels name, nothing else waits for a slower list.
 */
export const SHOWN_TOGETHER: readonly (readonly ListName[])[] = [["plans", "connections"], ["history"], ["repositories"], ["settings"]];

/**
 * What one step of a reload brings: the lists that came back, and, once every list has settled,
 * the text of the first that failed ("" when none did); `error` is undefined while the reload
 * still runs, so the page's alert stays as it is until the reload has its verdict.
 */
export interface LoadOutcome {
  lists: Partial<BackupLists>;
  error?: string;
}

/**
 * A reload function. Each call asks all five lists at once; each group of `SHOWN_TOGETHER` reaches
 * `apply` when it has come, then a last outcome carries the error, all only while the page is
 * shown and no later call has started. A list whose command fails keeps what the page has, so one
 * failing list (a command this build lacks, say) does not hide the others.
 */
export function createLoader(fetch: Fetchers, apply: (outcome: LoadOutcome) => void, shown: () => boolean, errorText: (e: unknown) => string) {
  let newest = 0;
  return async function load(): Promise<void> {
    const mine = ++newest;
    const current = () => shown() && mine === newest;
    const asked = new Map(LIST_NAMES.map((name) => [name, fetch[name]()] as const));
    const groups = SHOWN_TOGETHER.map(async (group) => {
      const settled = await Promise.allSettled(group.map((name) => asked.get(name)!));
      if (!current()) return;
      const lists: Partial<Record<ListName, unknown>> = {};
      settled.forEach((r, i) => r.status === "fulfilled" && (lists[group[i]!] = r.value));
      if (Object.keys(lists).length > 0) apply({ lists: lists as Partial<BackupLists> });
    });
    const settled = await Promise.allSettled(LIST_NAMES.map((name) => asked.get(name)!));
    await Promise.all(groups);
    if (!current()) return;
    const failed = settled.find((r) => r.status === "rejected");
    apply({ lists: {}, error: failed ? errorText(failed.reason) : "" });
  };
}
