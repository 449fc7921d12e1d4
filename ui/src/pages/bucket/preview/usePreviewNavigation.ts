// Previous and next file of an open preview, loading further listing pages to find the next one.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { t } from "../../../lib/i18n";
import type { ObjectEntry, ObjectListing, SortDirection, SortField } from "../listing";
import { previewSequence } from "./kinds";

export const MAX_NEXT_PAGES = 20;

export interface PreviewNavigation {
  index: number;
  total: number;
  busy: boolean;
  error: string | null;
  previous?: () => void;
  next?: () => void;
}

export function usePreviewNavigation(options: {
  open: boolean;
  currentKey: string | null;
  objects: ObjectEntry[];
  sort: { field: SortField; direction: SortDirection };
  collator: Intl.Collator;
  filter: string;
  hasMore: boolean;
  loadMore: () => Promise<ObjectListing | null>;
  onMove: (entry: ObjectEntry) => void;
  resetKey: string;
}): PreviewNavigation {
  const { open, currentKey, objects, sort, collator, filter, hasMore, loadMore, onMove, resetKey } = options;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [extra, setExtra] = useState<ObjectEntry[]>([]);
  const run = useRef(0);

  useEffect(() => {
    run.current++;
    setBusy(false);
    setError(null);
    setExtra([]);
  }, [resetKey, open]);
  useEffect(() => setError(null), [currentKey]);

  const sequence = useMemo(() => previewSequence([...objects, ...extra], sort.field, sort.direction, collator), [objects, extra, sort, collator]);
  const index = currentKey === null ? -1 : sequence.findIndex((o) => o.key === currentKey);

  const previous = index > 0 ? () => onMove(sequence[index - 1]!) : undefined;

  const findNext = useCallback(async () => {
    const mine = ++run.current;
    setBusy(true);
    setError(null);
    const needle = filter.trim().toLowerCase();
    let gathered: ObjectEntry[] = [];
    const tokens = new Set<string>();
    try {
      for (let pages = 0; pages < MAX_NEXT_PAGES; pages++) {
        const page = await loadMore();
        if (mine !== run.current) return;
        if (!page) {
          setError(t("Could not load more files. Retry Next or refresh the folder."));
          return;
        }
        const token = page.next_continuation_token;
        if (token && tokens.has(token)) {
          setError(t("Listing repeated its cursor. Refresh the folder."));
          return;
        }
        if (token) tokens.add(token);
        const fresh = needle ? page.objects.filter((o) => o.key.toLowerCase().includes(needle)) : page.objects;
        gathered = [...gathered, ...fresh];
        const seq = previewSequence([...objects, ...extra, ...gathered], sort.field, sort.direction, collator);
        const at = seq.findIndex((o) => o.key === currentKey);
        if (at >= 0 && at < seq.length - 1) {
          setExtra((e) => [...e, ...gathered]);
          onMove(seq[at + 1]!);
          return;
        }
        if (!token) break;
      }
      setExtra((e) => [...e, ...gathered]);
      setError(t("No previewable file in the next 20 pages. Choose Next to continue searching."));
    } finally {
      if (mine === run.current) setBusy(false);
    }
  }, [filter, loadMore, objects, extra, sort, collator, currentKey, onMove]);

  const canStep = index >= 0 && index < sequence.length - 1;
  const next = canStep ? () => onMove(sequence[index + 1]!) : hasMore && !busy ? () => void findNext() : undefined;
  return { index: Math.max(0, index), total: sequence.length, busy, error, previous, next };
}
