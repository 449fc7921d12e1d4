// The paired collectors, which the backup labels read to name a collector source. Loaded by the
// backup page on each reload; a failed load keeps the list it had.
import { create } from "zustand";
import { collectorApi } from "../../lib/api";
import type { CollectorEntry } from "./types";

export interface CollectorState {
  collectors: CollectorEntry[];
  /** Asks the back end again; newer answers win over older ones, failures change nothing. */
  load: () => Promise<void>;
}

let latest = 0;
export const useCollectorStore = create<CollectorState>()((set) => ({
  collectors: [],
  load: async () => {
    const mine = ++latest;
    try {
      const list = (await collectorApi.list()) as CollectorEntry[];
      if (mine === latest && Array.isArray(list)) set({ collectors: list });
    } catch {
      // Collectors are optional: a missing or failing list leaves the labels as they are.
    }
  },
}));
