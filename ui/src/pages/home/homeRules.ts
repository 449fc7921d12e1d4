// Pure rules of the home page: the direct-access address, the bucket filter, the policy check and
// the summary of the backup plans shown in "Your backups".
import type { TFunction } from "../../lib/i18n";
import { hasSecondCopy, isOverdue, relativeTimeSince, targetState } from "../backup/rules";
import type { PlanSummary, StoragePlace } from "../backup/types";

const S3_ADDRESS = /^s3:\/\/([a-z0-9][a-z0-9.-]{1,61}[a-z0-9])(?:@([a-z0-9-]+))?(?:\/(.*))?$/i;

export interface DirectTarget {
  bucket: string;
  /** The region written in the address, or null. */
  givenRegion: string | null;
  region: string;
  prefix: string;
  route: string;
  /** What goes into the recent paths. */
  recentPath: string;
}

/** Reads an s3:// address; null when it is not one. The region falls back as the page says. */
export function parseS3Address(
  text: string,
  fallbackRegion: (bucket: string) => string,
): DirectTarget | null {
  const m = S3_ADDRESS.exec(text.trim());
  if (!m) return null;
  const bucket = m[1]!;
  const givenRegion = m[2] ?? null;
  let path = m[3] ?? "";
  const trailing = path.endsWith("/");
  if (trailing) path = path.slice(0, -1);
  const region = givenRegion ?? fallbackRegion(bucket);
  let prefix = "";
  if (path !== "") prefix = !trailing && /\.[A-Za-z0-9]{2,10}$/.test(path) ? path : `${path}/`;
  let route = `/bucket?name=${bucket}&region=${region}`;
  if (prefix !== "") route += `&prefix=${encodeURIComponent(prefix)}`;
  const recentPath = `s3://${bucket}${givenRegion ? `@${givenRegion}` : ""}/${prefix}`;
  return { bucket, givenRegion, region, prefix, route, recentPath };
}

export interface BucketRow {
  name: string;
  region?: string | null;
  creation_date?: string | null;
  total_size?: string | null;
}

export function filterBuckets<T extends BucketRow>(buckets: T[], filter: string): T[] {
  const f = filter.trim().toLowerCase();
  if (f === "") return buckets;
  return buckets.filter((b) => b.name.toLowerCase().includes(f) || (b.region ?? "").toLowerCase().includes(f));
}

/** The policy text to send: null to remove, the text itself, or an error for anything but a JSON object. */
export function policyToSend(text: string): { policy: string | null } | { error: string } {
  if (text.trim() === "") return { policy: null };
  try {
    const v: unknown = JSON.parse(text);
    if (typeof v === "object" && v !== null && !Array.isArray(v)) return { policy: text };
  } catch {
    // falls through to the error
  }
  return { error: "Enter a valid JSON policy object." };
}

// ---- backup plans -------------------------------------------------------------------------
// The plan rules are the backup page's; the home page's summary builds on them.

export type { Place, PlanSummary, TargetState } from "../backup/types";
export { hasSecondCopy, isOverdue, isTargetOverdue, overdueAfterSeconds, placeContains, samePlace, sourcePlace, targetState } from "../backup/rules";

/** What the home page reads of a bucket's protection; a failed lookup is null in the map. */
export interface BucketProtection {
  bucket?: string;
  versioning?: string | null;
  object_lock?: boolean | null;
}

/** "3 days ago", "just now"… of a time that has passed (the last backup), for Unix seconds against now in milliseconds. */
export const relativeTime = (t: TFunction, seconds: number | null | undefined, now: number): string => relativeTimeSince(seconds, now, t);

export const protectionKey = (profileId: string | undefined, bucket: string | undefined) => `${profileId ?? ""}\n${bucket ?? ""}`;
export const storageDestinations = (plan: PlanSummary): StoragePlace[] =>
  plan.spec.targets.map((t) => t.destination).filter((d): d is StoragePlace => d.kind === "storage");

export type AttentionReason = "blocked" | "failed" | "overdue";
export interface BackupSummary {
  sources: number;
  current: number;
  secondCopy: number;
  locked: number;
  versioned: number;
  unchecked: number;
  attention: { plan: PlanSummary; reason: AttentionReason }[];
  lastBackupAt: number | null;
}

export function summarizeBackups(jobs: PlanSummary[], protection: Map<string, BucketProtection | null>, now: number): BackupSummary {
  const prot = (d: StoragePlace) => protection.get(protectionKey(d.profile_id, d.bucket));
  const s: BackupSummary = { sources: jobs.length, current: 0, secondCopy: 0, locked: 0, versioned: 0, unchecked: 0, attention: [], lastBackupAt: null };
  const byReason: Record<AttentionReason, PlanSummary[]> = { blocked: [], failed: [], overdue: [] };
  for (const plan of jobs) {
    const targets = plan.spec.targets;
    const storage = storageDestinations(plan);
    if (targets.every((t) => targetState(plan, t.id).last_success_at != null) && !isOverdue(plan, now)) s.current++;
    if (targets.some((t) => hasSecondCopy(plan, t, jobs))) s.secondCopy++;
    if (storage.some((d) => prot(d)?.object_lock === true)) s.locked++;
    const kind = plan.spec.source.kind;
    if (kind === "database" || kind === "image" || targets.some((t) => t.engine === "encrypted") || storage.some((d) => prot(d)?.versioning === "Enabled"))
      s.versioned++;
    if (storage.some((d) => prot(d) === null)) s.unchecked++;
    if (plan.enabled) {
      const states = targets.map((t) => targetState(plan, t.id));
      if (states.some((st) => Boolean(st.blocked))) byReason.blocked.push(plan);
      else if (states.some((st) => st.last_run?.status === "failed")) byReason.failed.push(plan);
      else if (isOverdue(plan, now)) byReason.overdue.push(plan);
    }
    for (const st of plan.targets ?? [])
      if (st.last_success_at != null && (s.lastBackupAt === null || st.last_success_at > s.lastBackupAt)) s.lastBackupAt = st.last_success_at;
  }
  s.attention = (["blocked", "failed", "overdue"] as const).flatMap((reason) => byReason[reason].map((plan) => ({ plan, reason })));
  return s;
}
