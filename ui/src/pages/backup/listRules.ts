// The plan list's rules: what each plan card and destination row shows, the 3-2-1 marks and the
// bucket-protection lookups the marks need.
import type { BucketProtection, PlanSummary, RepositorySummary, RunProgress, SyncProgress, Target } from "./types";
import { hasSecondCopy, isTargetOverdue, samePlace, targetState } from "./rules";

/** The key of one bucket in the protection map. */
export const protectionKey = (profileId: string, bucket: string) => `${profileId}\n${bucket}`;

/** The distinct buckets of all storage destinations, in first-seen order. */
export function protectionKeys(plans: readonly PlanSummary[]): { key: string; profileId: string; bucket: string }[] {
  const seen = new Map<string, { key: string; profileId: string; bucket: string }>();
  for (const plan of plans)
    for (const target of plan.spec.targets) {
      const d = target.destination;
      if (d.kind !== "storage") continue;
      const key = protectionKey(d.profile_id, d.bucket);
      if (!seen.has(key)) seen.set(key, { key, profileId: d.profile_id, bucket: d.bucket });
    }
  return [...seen.values()];
}

/**
 * The names of the plans whose source or a destination uses the connection, in list order: the
 * back end refuses to delete a connection while any plan uses it.
 */
export function connectionUsers(connectionId: string, plans: readonly PlanSummary[]): string[] {
  return plans
    .filter(({ spec }) => {
      const source = spec.source;
      const bySource = (source.kind === "connection" || source.kind === "image") && source.connection_id !== "" && source.connection_id === connectionId;
      return bySource || spec.targets.some((t) => t.destination.kind === "connection" && t.destination.connection_id === connectionId);
    })
    .map((plan) => plan.spec.name);
}

export interface CardFlags {
  running: boolean;
  scheduled: boolean;
  allRunning: boolean;
  /** "Run all now" is offered (more than one destination). */
  runAll: boolean;
  /** "Pause" or "Resume" is offered. */
  pauseResume: boolean;
  /** The warning chip "Paused". */
  paused: boolean;
}

export function cardFlags(plan: PlanSummary): CardFlags {
  const running = plan.running.length > 0;
  const scheduled = plan.spec.targets.some((t) => t.schedule.kind !== "manual");
  const allRunning = plan.spec.targets.length > 0 && plan.spec.targets.every((t) => plan.running.some((r) => r.target_id === t.id));
  return { running, scheduled, allRunning, runAll: plan.spec.targets.length > 1, pauseResume: scheduled, paused: scheduled && !plan.enabled };
}

export interface RowState {
  run: RunProgress | null;
  /** The run's progress as the list reported it; live events replace it (`useRunProgress`). */
  progress: SyncProgress | null;
  repository: RepositorySummary | null;
  /** The guard stop shown (not while the destination runs again). */
  blocked: boolean;
  overdue: boolean;
  /** The last run's message, shown when the row is neither running nor stopped. */
  message: string;
  /** What the schedule column says under the schedule: "next", "unscheduled" or "manual". */
  next: "next" | "unscheduled" | "manual";
}

export function rowState(plan: PlanSummary, target: Target, repositories: readonly RepositorySummary[], now: number): RowState {
  const state = targetState(plan, target.id);
  const run = plan.running.find((r) => r.target_id === target.id) ?? null;
  const repository = target.engine === "encrypted" ? (repositories.find((r) => samePlace(r.place, target.destination)) ?? null) : null;
  const blocked = !run && Boolean(state.blocked);
  const message = !run && !blocked ? (state.last_run?.message ?? "") : "";
  const next = state.next_run && plan.enabled ? "next" : target.schedule.kind === "manual" ? "manual" : "unscheduled";
  return {
    run,
    progress: run?.progress ?? null,
    repository,
    blocked,
    overdue: !run && isTargetOverdue(plan, target, now),
    message,
    next,
  };
}

/** A 3-2-1 mark: yes, no, or unknown (null). */
export type Mark = boolean | null;
export type OldVersionsLabel = "encrypted" | "bucket" | "archive";
export interface ThreeTwoOneRow {
  recent: Mark;
  secondCopy: Mark;
  oldVersions: Mark;
  oldVersionsLabel: OldVersionsLabel;
  objectLock: Mark;
  overdue: boolean;
}

/** The 3-2-1 marks of one destination; `protection` is undefined while not loaded and null when the lookup failed. */
export function threeTwoOne(plan: PlanSummary, target: Target, plans: readonly PlanSummary[], protection: BucketProtection | null | undefined, now: number): ThreeTwoOneRow {
  const state = targetState(plan, target.id);
  const overdue = isTargetOverdue(plan, target, now);
  const kind = plan.spec.source.kind;
  const storage = target.destination.kind === "storage";
  let oldVersions: Mark;
  if (target.engine === "encrypted" || kind === "database" || kind === "image") oldVersions = true;
  else if (!storage) oldVersions = target.mode === "mirror" ? true : null;
  else oldVersions = protection ? protection.versioning === "Enabled" : null;
  return {
    recent: Boolean(state.last_success_at) && !overdue,
    secondCopy: hasSecondCopy(plan, target, plans),
    oldVersions,
    oldVersionsLabel: target.engine === "encrypted" ? "encrypted" : storage ? "bucket" : "archive",
    objectLock: storage && protection ? (protection.object_lock ?? null) : null,
    overdue,
  };
}
