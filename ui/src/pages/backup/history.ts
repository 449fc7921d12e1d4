// The history tab's rules: which runs are shown, how long a run took, what it copied.
import { formatSize } from "../../lib/format";
import { t } from "../../lib/i18n";
import type { RunRecord } from "./types";

/** All runs, or those of one plan. */
export const runsShown = (history: readonly RunRecord[], planId: string | null): RunRecord[] =>
  planId === null ? [...history] : history.filter((r) => r.job_id === planId);

/** Restores started from the restore tab that still run: runs without a plan. */
export const runningRestores = (history: readonly RunRecord[]): RunRecord[] => history.filter((r) => r.status === "running" && !r.job_id);

/** "59s", "2 min"; a finish before the start counts as 0 seconds. */
export function durationText(started: number, finished: number): string {
  const d = Math.max(0, finished - started);
  return d < 60 ? t("{count}s", { count: d }) : t("{count} min", { count: Math.round(d / 60) });
}

/** "3 copied (1.5 MB) · 1 kept in archive or as old versions · 0 deleted[ · 2 failed verification]", or "" when nothing moved. */
export function countsText(run: RunRecord): string {
  const copied = run.copied_files ?? 0;
  const archived = run.archived_files ?? 0;
  const deleted = run.deleted_files ?? 0;
  if (copied <= 0 && archived <= 0 && deleted <= 0) return "";
  let text = t("{copied} copied ({size}) · {archived} kept in archive or as old versions · {deleted} deleted", {
    copied, size: formatSize(run.copied_bytes ?? 0), archived, deleted,
  });
  if ((run.verify_mismatches ?? 0) > 0) text += ` · ${t("{count} failed verification", { count: run.verify_mismatches })}`;
  return text;
}
