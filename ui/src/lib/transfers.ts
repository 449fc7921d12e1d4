// The mirror of the back end's transfer queue, kept current by its events and a poll, and the
// display helpers the transfer views share.
import { create } from "zustand";
import { transferApi } from "./api";
import { listen, isDesktopApp } from "./ipc";
import type { Profile } from "./stores";

export type TransferStatus = "Pending" | "InProgress" | "Completed" | "Paused" | "Cancelled" | { Failed: string };
export interface TransferJob {
  id: string;
  transfer_type: "Upload" | "Download" | string;
  bucket: string;
  bucket_region?: string | null;
  url_import?: unknown;
  key: string;
  local_path?: string;
  total_bytes: number;
  processed_bytes: number;
  status: TransferStatus;
  created_at?: number | null;
  finished_at?: number | null;
  bytes_per_second?: number | null;
  phase?: string | null;
  profile_id?: string | null;
  is_group_root?: boolean;
  [k: string]: unknown;
}
export interface TransferProgress {
  job_id: string;
  processed_bytes: number;
  total_bytes: number;
  status: TransferStatus;
  finished_at?: number | null;
  bytes_per_second?: number | null;
  phase?: string | null;
}

export const isActive = (s: TransferStatus) => s === "Pending" || s === "InProgress";
export const failureOf = (s: TransferStatus): string | null => (typeof s === "object" && s && "Failed" in s ? s.Failed : null);
export const isFinished = (s: TransferStatus) => s === "Completed" || s === "Cancelled" || failureOf(s) !== null;

const sortJobs = (map: Map<string, TransferJob>) =>
  [...map.values()].sort((a, b) => (b.created_at ?? 0) - (a.created_at ?? 0));

export const UNKNOWN_JOB_RELOAD_DELAY_MS = 500;
export const POLL_INTERVAL_MS = 5000;

let reloadCounter = 0;
let delayedReload = false;
// A fold or hide by the user holds while the work they saw still runs: jobs added meanwhile
// (the further files of a folder, a retry, a quick upload from the file manager) leave the panel
// as it is. A job added while none is active starts new work and shows the panel again.
let panelChoiceHeld = false;

interface TransferState {
  jobs: TransferJob[];
  jobsMap: Map<string, TransferJob>;
  isPanelOpen: boolean;
  isPanelHidden: boolean;
  upsertJob: (job: TransferJob) => void;
  updateJob: (p: TransferProgress) => void;
  refreshJobs: () => Promise<void>;
  togglePanel: () => void;
  hidePanel: () => void;
  showPanel: () => void;
  cancelJob: (id: string) => Promise<void>;
  retryJob: (id: string) => Promise<void>;
  removeJob: (id: string) => Promise<void>;
  clearCompleted: () => Promise<void>;
}

const sameStatus = (a: TransferStatus, b: TransferStatus) => JSON.stringify(a) === JSON.stringify(b);

export const useTransferStore = create<TransferState>()((set, get) => ({
  jobs: [],
  jobsMap: new Map(),
  isPanelOpen: false,
  isPanelHidden: false,
  upsertJob: (job) => {
    if (!get().jobs.some((j) => isActive(j.status))) panelChoiceHeld = false;
    const map = new Map(get().jobsMap);
    map.set(job.id, job);
    set({ jobsMap: map, jobs: sortJobs(map), ...(panelChoiceHeld ? {} : { isPanelOpen: true, isPanelHidden: false }) });
  },
  updateJob: (p) => {
    const old = get().jobsMap.get(p.job_id);
    if (!old) {
      if (!delayedReload) {
        delayedReload = true;
        setTimeout(() => void get().refreshJobs().finally(() => (delayedReload = false)), UNKNOWN_JOB_RELOAD_DELAY_MS);
      }
      return;
    }
    if (
      old.processed_bytes === p.processed_bytes &&
      (old.phase ?? null) === (p.phase ?? null) &&
      old.total_bytes === p.total_bytes &&
      (old.bytes_per_second ?? null) === (p.bytes_per_second ?? null) &&
      sameStatus(old.status, p.status) &&
      (old.finished_at ?? null) === (p.finished_at ?? null)
    ) {
      return;
    }
    const job: TransferJob = {
      ...old,
      phase: p.phase ?? old.phase,
      processed_bytes: p.processed_bytes,
      total_bytes: p.total_bytes,
      status: p.status,
      finished_at: p.finished_at,
      bytes_per_second: p.status === "InProgress" ? (p.bytes_per_second ?? 0) : 0,
    };
    const map = new Map(get().jobsMap);
    map.set(job.id, job);
    set({ jobsMap: map, jobs: get().jobs.map((j) => (j.id === job.id ? job : j)) });
  },
  refreshJobs: async () => {
    const mine = ++reloadCounter;
    const before = get().jobsMap;
    let listed: TransferJob[];
    try {
      listed = await transferApi.listTransfers<TransferJob[]>();
    } catch (e) {
      console.error("Failed to refresh jobs:", e);
      return;
    }
    if (mine !== reloadCounter) return;
    const now = get().jobsMap;
    const map = new Map<string, TransferJob>();
    for (const job of listed) if (!(before.has(job.id) && !now.has(job.id))) map.set(job.id, job);
    // Jobs that events changed or added while the request ran keep the event's values.
    for (const [id, job] of now) if (before.get(id) !== job) map.set(id, job);
    set({ jobsMap: map, jobs: sortJobs(map) });
  },
  togglePanel: () => {
    const open = !get().isPanelOpen;
    if (!open) panelChoiceHeld = true;
    set({ isPanelOpen: open });
  },
  hidePanel: () => {
    panelChoiceHeld = true;
    set({ isPanelHidden: true });
  },
  showPanel: () => {
    panelChoiceHeld = false;
    set({ isPanelHidden: false, isPanelOpen: true });
  },
  cancelJob: async (id) => {
    await transferApi.cancelTransfer(id);
    await get().refreshJobs();
  },
  retryJob: async (id) => {
    await transferApi.retryTransfer(id);
    await get().refreshJobs();
  },
  removeJob: async (id) => {
    await transferApi.removeTransfer(id);
    const map = new Map(get().jobsMap);
    map.delete(id);
    set({ jobsMap: map, jobs: get().jobs.filter((j) => j.id !== id) });
  },
  clearCompleted: async () => {
    await transferApi.clearCompletedTransfers();
    await get().refreshJobs();
  },
}));

/** Wires the store to the back end's events and the poll; returns the function that undoes it. */
export function startTransferWiring(doc: Document = document): () => void {
  if (!isDesktopApp()) return () => undefined;
  const store = useTransferStore.getState;
  let stopped = false;
  let timer: ReturnType<typeof setInterval> | null = null;
  const unlisteners: (() => void)[] = [];
  const startPoll = () => {
    if (timer === null) timer = setInterval(() => !stopped && doc.visibilityState === "visible" && void store().refreshJobs(), POLL_INTERVAL_MS);
  };
  const stopPoll = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const onVisibility = () => {
    if (doc.visibilityState === "visible") {
      void store().refreshJobs();
      startPoll();
    } else stopPoll();
  };
  void store().refreshJobs();
  (async () => {
    try {
      const offUpdate = await listen<TransferProgress>("transfer-update", (p) => {
        if (stopped) return;
        if (doc.visibilityState === "visible" || isFinished(p.status)) store().updateJob(p);
      });
      if (stopped) return offUpdate();
      unlisteners.push(offUpdate);
      const offAdded = await listen<TransferJob>("transfer-added", (job) => !stopped && store().upsertJob(job));
      if (stopped) return offAdded();
      unlisteners.push(offAdded);
    } catch (e) {
      unlisteners.splice(0).forEach((f) => f());
      console.error("Could not subscribe to transfer events:", e);
    }
  })();
  if (doc.visibilityState === "visible") startPoll();
  doc.addEventListener("visibilitychange", onVisibility);
  return () => {
    stopped = true;
    stopPoll();
    doc.removeEventListener("visibilitychange", onVisibility);
    unlisteners.splice(0).forEach((f) => f());
  };
}

export function transferSpeed(job: TransferJob): number {
  const v = job.bytes_per_second;
  return job.status === "InProgress" && typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0;
}

export function totalTransferSpeed(jobs: TransferJob[], type?: string): number {
  return jobs.filter((j) => !j.is_group_root && (type === undefined || j.transfer_type === type)).reduce((s, j) => s + transferSpeed(j), 0);
}

const SPEED_UNITS = ["B/s", "KB/s", "MB/s", "GB/s", "TB/s"];
export function formatTransferSpeed(bytesPerSecond: number): string {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return "0 B/s";
  const unit = Math.min(4, Math.max(0, Math.floor(Math.log(bytesPerSecond) / Math.log(1024))));
  const value = bytesPerSecond / 1024 ** unit;
  return `${unit === 0 ? value.toFixed(0) : value.toFixed(1)} ${SPEED_UNITS[unit]}`;
}

export function transferPhaseLabel(t: (k: string) => string, phase: string): string {
  return phase === "Fetching source" || phase === "Retrying source" || phase === "Uploading to S3" ? t(phase) : phase;
}

export const s3Uri = (bucket: string, key = "") => `s3://${bucket}/${key}`;
export const folderOf = (key: string) => {
  const i = key.lastIndexOf("/");
  return i < 0 ? "" : key.slice(0, i + 1);
};
export const displayLocation = (bucket: string, folder: string) => `${bucket}/${folder}`;
export const fileNameOf = (key: string) => key.split("/").filter(Boolean).pop() ?? key;

/** The maker's S3 endpoint. */
export const MAKER_ENDPOINT = "https://s3.quelt.vn";

export function endpointLink(profile: Profile | undefined, bucket: string, key: string): string {
  const path = key.split("/").map(encodeURIComponent).join("/");
  const cred = profile?.credential_type;
  if (!cred || cred.type !== "CustomEndpoint") {
    const region = profile?.region || "us-east-1";
    return `https://${bucket}.s3.${region}.amazonaws.com/${path}`;
  }
  let endpoint = (cred.endpoint_url ?? "").trim() || MAKER_ENDPOINT;
  if (!endpoint.includes("://")) endpoint = `https://${endpoint}`;
  const url = new URL(endpoint);
  const base = url.pathname.replace(/\/+$/, "");
  return profile?.path_style === false
    ? `${url.protocol}//${bucket}.${url.host}${base}/${path}`
    : `${url.protocol}//${url.host}${base}/${bucket}/${path}`;
}

/** Percentage shown for a job: 100 when completed, else processed / total. */
export function jobPercent(job: TransferJob): number {
  if (job.status === "Completed") return 100;
  return job.total_bytes > 0 ? Math.round((job.processed_bytes / job.total_bytes) * 100) : 0;
}
export const isUrlImport = (job: TransferJob) => job.url_import !== null && job.url_import !== undefined;
export const MAX_PANEL_ROWS = 8;
/** The rows the panel lists: active jobs first, then the others, at most eight, store order kept. */
export function panelRows(jobs: TransferJob[]): TransferJob[] {
  return [...jobs.filter((j) => isActive(j.status)), ...jobs.filter((j) => !isActive(j.status))].slice(0, MAX_PANEL_ROWS);
}
