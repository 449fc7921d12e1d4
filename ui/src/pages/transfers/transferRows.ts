// Pure rules of the uploads and downloads pages: rows and folder groups, their totals and
// statuses, sizes and elapsed times.
import type { TFunction } from "../../lib/i18n";
import { failureOf, isActive, isFinished, type TransferJob } from "../../lib/transfers";

export interface GroupRow {
  kind: "group";
  id: string;
  jobs: TransferJob[];
  /** The first job's group name, or "" (the page shows "Unknown Group"). */
  name: string;
  latest: number;
}
export interface SingleRow {
  kind: "single";
  job: TransferJob;
  latest: number;
}

const created = (j: TransferJob) => j.created_at ?? 0;

/** The page's rows: groups first, then single jobs, each newest first. */
export function buildRows(all: TransferJob[], type: "Upload" | "Download"): { groups: GroupRow[]; singles: SingleRow[] } {
  const jobs = all.filter((j) => j.transfer_type === type).sort((a, b) => created(b) - created(a));
  const groups = new Map<string, GroupRow>();
  const singles: SingleRow[] = [];
  for (const job of jobs) {
    const gid = typeof job.parent_group_id === "string" && job.parent_group_id !== "" ? job.parent_group_id : null;
    if (gid === null) {
      singles.push({ kind: "single", job, latest: created(job) });
      continue;
    }
    let g = groups.get(gid);
    if (!g) {
      g = { kind: "group", id: gid, jobs: [], name: typeof job.group_name === "string" ? job.group_name : "", latest: 0 };
      groups.set(gid, g);
    }
    g.jobs.push(job);
    g.latest = Math.max(g.latest, created(job));
  }
  const byLatest = <R extends { latest: number }>(rows: R[]) => rows.sort((a, b) => b.latest - a.latest);
  return { groups: byLatest([...groups.values()]), singles: byLatest(singles) };
}

export interface PageSummary {
  active: number;
  completed: number;
  failed: number;
  cancelled: number;
  totalBytes: number;
  processedBytes: number;
}
export function pageSummary(jobs: TransferJob[]): PageSummary {
  const s: PageSummary = { active: 0, completed: 0, failed: 0, cancelled: 0, totalBytes: 0, processedBytes: 0 };
  for (const j of jobs) {
    if (isActive(j.status)) {
      s.active++;
      s.totalBytes += j.total_bytes;
      s.processedBytes += j.processed_bytes;
    } else if (j.status === "Completed") s.completed++;
    else if (j.status === "Cancelled") s.cancelled++;
    else if (failureOf(j.status) !== null) s.failed++;
  }
  return s;
}

export { formatSize } from "../../lib/format";

export const jobSize = (j: TransferJob) => (j.total_bytes > 0 ? j.total_bytes : j.status === "Completed" ? j.processed_bytes : 0);
export function jobProgress(j: TransferJob): number {
  if (j.status === "Completed") return 100;
  return j.total_bytes > 0 ? (j.processed_bytes / j.total_bytes) * 100 : 0;
}

export const groupSize = (jobs: TransferJob[]) => jobs.reduce((s, j) => s + jobSize(j), 0);
export function groupProgress(jobs: TransferJob[]): number {
  if (jobs.every((j) => j.status === "Completed")) return 100;
  const size = groupSize(jobs);
  return size > 0 ? (jobs.reduce((s, j) => s + j.processed_bytes, 0) / size) * 100 : 0;
}

export type Tone = "info" | "error" | "default" | "warning" | "success";
/** The group's status text and colour: active, then failed, then all or some cancelled, else completed. */
export function groupStatus(t: TFunction, jobs: TransferJob[], type: "Upload" | "Download"): { label: string; tone: Tone } {
  const count = (test: (j: TransferJob) => boolean) => jobs.filter(test).length;
  const active = count((j) => isActive(j.status));
  if (active > 0) return { label: type === "Upload" ? t("Uploading ({count})", { count: active }) : t("Downloading ({count})", { count: active }), tone: "info" };
  const failed = count((j) => failureOf(j.status) !== null);
  if (failed > 0) return { label: t("Failed ({count})", { count: failed }), tone: "error" };
  const cancelled = count((j) => j.status === "Cancelled");
  if (cancelled > 0 && cancelled === jobs.length) return { label: t("Cancelled ({count})", { count: cancelled }), tone: "default" };
  if (cancelled > 0) return { label: t("Partial ({count} cancelled)", { count: cancelled }), tone: "warning" };
  return { label: t("Completed"), tone: "success" };
}

/** Earliest start above 0, or null. */
export function groupStarted(jobs: TransferJob[]): number | null {
  const starts = jobs.map(created).filter((v) => v > 0);
  return starts.length ? Math.min(...starts) : null;
}
/** Latest finish once every job is finished, or null. */
export function groupFinished(jobs: TransferJob[]): number | null {
  if (!jobs.every((j) => isFinished(j.status))) return null;
  const ends = jobs.map((j) => j.finished_at ?? 0).filter((v) => v > 0);
  return ends.length ? Math.max(...ends) : null;
}

export function formatElapsedUpload(ms: number): string {
  if (ms < 1000) return `${Math.floor(ms)}ms`;
  const s = Math.floor(ms / 1000);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (h > 0) return `${h}h ${m}m ${r}s`;
  if (m > 0) return `${m}m ${r}s`;
  return `${r}s`;
}

export function formatElapsedDownload(ms: number): string {
  if (ms < 1000) return `${Math.floor(ms)}ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`;
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)}m ${Math.floor((ms % 60_000) / 1000)}s`;
  return `${Math.floor(ms / 3_600_000)}h ${Math.floor((ms % 3_600_000) / 60_000)}m`;
}

/** A running download's time since its start: null means "Just now"; a Date means the start date. */
export function runningSince(ms: number): { minutes: number } | { hours: number } | null | "date" {
  if (ms < 60_000) return null;
  if (ms < 3_600_000) return { minutes: Math.floor(ms / 60_000) };
  if (ms < 86_400_000) return { hours: Math.floor(ms / 3_600_000) };
  return "date";
}

/** The folder a group of uploaded keys went to (`location` is the group's name, "s3://bucket/…"). */
export function uploadedFolder(bucket: string, location: string, keys: string[]): string {
  const head = `s3://${bucket}/`;
  if (location.startsWith(head)) {
    const start = location.slice(head.length);
    if (keys.every((k) => k.startsWith(start))) {
      if (start !== "" && !start.endsWith("/")) {
        if (keys.every((k) => k.startsWith(`${start}/`))) return `${start}/`;
      } else {
        const parts = keys.map((k) => k.slice(start.length).split("/")[0] ?? "");
        const part = parts[0];
        if (part !== undefined && part !== "" && parts.every((p) => p === part) && keys.every((k) => k.length > start.length + part.length))
          return `${start}${part}/`;
      }
      return start;
    }
  }
  if (keys.length === 0) return "";
  let folder = keys[0]!.slice(0, keys[0]!.lastIndexOf("/") + 1);
  while (folder !== "" && !keys.every((k) => k.startsWith(folder))) {
    const trimmed = folder.slice(0, -1);
    folder = trimmed.slice(0, trimmed.lastIndexOf("/") + 1);
  }
  return folder;
}
