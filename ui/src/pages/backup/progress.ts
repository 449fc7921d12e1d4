// What the progress line of a run shows: the bar's value and the caption under it; and the live
// progress of every run, kept per run so an event redraws only the lines of the run that moved.
import { create } from "zustand";
import { formatSize } from "../../lib/format";
import { t } from "../../lib/i18n";
import type { SyncProgress } from "./types";

const EXACT: Record<string, string> = {
  Scanning: "Scanning", Checking: "Checking", Copying: "Copying", Verifying: "Verifying", Preparing: "Running the command first",
  "Cleaning up": "Removing old copies", Restoring: "Restoring", Dumping: "Dumping the databases", Connecting: "Connecting",
};

/** The back end's phase in the page's language; a phase it does not know is shown as it comes. */
export function phaseText(phase: string): string {
  if (Object.prototype.hasOwnProperty.call(EXACT, phase)) return t(EXACT[phase]!);
  const word = /^(Dumping|Packing|Copying|Downloading) (.+)$/s.exec(phase);
  if (word && word[2]!.trim() !== "") {
    const name = word[2]!;
    switch (word[1]) {
      case "Dumping": return t("Dumping {name}", { name });
      case "Packing": return t("Packing {name}", { name });
      case "Copying": return t("Copying {name}", { name });
      default: return t("Downloading {name}", { name });
    }
  }
  const prefixed: [string, (name: string) => string][] = [
    ["Snapshot of ", (name) => t("Snapshot of {name}", { name })],
    ["Merging the snapshot of ", (name) => t("Merging the snapshot of {name}", { name })],
    ["Waiting for the snapshot of ", (name) => t("Waiting for the snapshot of {name}", { name })],
  ];
  for (const [prefix, text] of prefixed) if (phase.startsWith(prefix)) return text(phase.slice(prefix.length));
  return phase;
}

export interface ProgressView {
  /** 0 to 100, or null for an indeterminate bar. */
  value: number | null;
  caption: string;
}

export function progressView(p: SyncProgress | null | undefined): ProgressView {
  if (!p) return { value: null, caption: "" };
  const parts = [phaseText(p.phase)];
  if (p.total_bytes > 0) parts.push(t("{done} of {total}", { done: formatSize(p.bytes), total: formatSize(p.total_bytes) }));
  if (p.total_transfers > 0) parts.push(t("{done} of {total} files", { done: p.transfers, total: p.total_transfers }));
  if (p.speed > 0) parts.push(`${formatSize(p.speed)}/s`);
  return { value: p.total_bytes > 0 ? Math.min(100, (p.bytes / p.total_bytes) * 100) : null, caption: parts.join(" · ") };
}

interface RunProgressState {
  byRun: ReadonlyMap<string, SyncProgress>;
  /** Keeps the newest progress of its run. */
  set(progress: SyncProgress): void;
  /** Forgets every run (the page leaves). */
  clear(): void;
}

export const useRunProgressStore = create<RunProgressState>()((set) => ({
  byRun: new Map(),
  set: (progress) => set((s) => ({ byRun: new Map(s.byRun).set(progress.run_id, progress) })),
  clear: () => set({ byRun: new Map() }),
}));

/** The live progress of one run, or `fallback` (the list's own) until an event came; redraws only when that run's progress changes. */
export function useRunProgress(runId: string, fallback: SyncProgress | null = null): SyncProgress | null {
  return useRunProgressStore((s) => s.byRun.get(runId)) ?? fallback;
}
