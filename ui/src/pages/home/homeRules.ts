// Pure rules of the home page: the direct-access address, the bucket filter, the policy check and
// the summary of the backup plans shown in "Your backups".
import type { TFunction } from "../../lib/i18n";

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

export interface Place {
  kind: string;
  path?: string;
  connection_id?: string;
  profile_id?: string;
  bucket?: string;
  prefix?: string;
  [k: string]: unknown;
}
export interface Schedule {
  kind: string;
  minutes?: number;
  [k: string]: unknown;
}
export interface PlanTarget {
  id: string;
  engine?: string;
  schedule?: Schedule | null;
  destination: Place;
}
export interface TargetState {
  target_id: string;
  next_run: number | null;
  last_run: { status?: string; [k: string]: unknown } | null;
  last_success_at: number | null;
  last_source_bytes: number | null;
  blocked: unknown;
}
export interface PlanSummary {
  id: string;
  enabled: boolean;
  created_at: number;
  spec: { name: string; source: Place; targets: PlanTarget[] };
  targets: TargetState[];
  [k: string]: unknown;
}
export interface BucketProtection {
  bucket?: string;
  versioning?: string | null;
  object_lock?: boolean | null;
}

export function targetState(plan: PlanSummary, targetId: string): TargetState {
  return (
    plan.targets?.find((s) => s.target_id === targetId) ?? {
      target_id: targetId, next_run: null, last_run: null, last_success_at: null, last_source_bytes: null, blocked: null,
    }
  );
}

const OVERDUE: Record<string, number> = { daily: 259_200, weekly: 864_000, monthly: 3_456_000, yearly: 32_832_000 };
export function overdueAfterSeconds(schedule: Schedule | null | undefined): number | null {
  if (!schedule || schedule.kind === "manual") return null;
  if (schedule.kind === "interval") return Math.max(3 * (schedule.minutes ?? 0) * 60, 172_800);
  return OVERDUE[schedule.kind] ?? null;
}

export function isTargetOverdue(plan: PlanSummary, target: PlanTarget, now: number): boolean {
  const after = overdueAfterSeconds(target.schedule);
  if (after === null || !plan.enabled) return false;
  const since = targetState(plan, target.id).last_success_at ?? plan.created_at;
  return now / 1000 - since > after;
}
export const isOverdue = (plan: PlanSummary, now: number) => plan.spec.targets.some((t) => isTargetOverdue(plan, t, now));

const trimEnd = (p: string) => p.replace(/[/\\]$/, "");
function pathContains(a: string, b: string): boolean {
  const x = trimEnd(a);
  const y = trimEnd(b);
  return x === "" || x === y || y.startsWith(`${x}/`) || y.startsWith(`${x}\\`);
}
export function placeContains(a: Place, b: Place): boolean {
  if (a.kind === "local" && b.kind === "local") return pathContains(a.path ?? "", b.path ?? "");
  if (a.kind === "connection" && b.kind === "connection")
    return a.connection_id === b.connection_id && pathContains((a.path ?? "").replace(/^\//, ""), (b.path ?? "").replace(/^\//, ""));
  if (a.kind === "storage" && b.kind === "storage")
    return a.profile_id === b.profile_id && a.bucket === b.bucket && pathContains(a.prefix ?? "", b.prefix ?? "");
  return false;
}
export const samePlace = (a: Place, b: Place) => placeContains(a, b) && placeContains(b, a);
export const sourcePlace = (source: Place): Place | null => (source.kind === "database" || source.kind === "image" ? null : source);

function sourcesOverlap(a: PlanSummary, b: PlanSummary): boolean {
  const x = sourcePlace(a.spec.source);
  const y = sourcePlace(b.spec.source);
  if (x === null && y === null) return JSON.stringify(a.spec.source) === JSON.stringify(b.spec.source);
  if (x === null || y === null) return false;
  return placeContains(x, y) || placeContains(y, x);
}

export function hasSecondCopy(plan: PlanSummary, target: PlanTarget, all: PlanSummary[]): boolean {
  return all.some((other) =>
    other.spec.targets.some((t) => {
      if (other.id === plan.id && t.id === target.id) return false;
      if (samePlace(t.destination, target.destination)) return false;
      if (other.id === plan.id) return true;
      if (sourcesOverlap(other, plan)) return true;
      const src = sourcePlace(other.spec.source);
      return src !== null && (placeContains(src, target.destination) || placeContains(target.destination, src));
    }),
  );
}

// Past one, past many, future one, future many.
const RELATIVE_UNITS: [number, (t: TFunction, count: number) => string[]][] = [
  [86_400, (t, count) => [t("{count} day ago", { count }), t("{count} days ago", { count }), t("in {count} day", { count }), t("in {count} days", { count })]],
  [3_600, (t, count) => [t("{count} hour ago", { count }), t("{count} hours ago", { count }), t("in {count} hour", { count }), t("in {count} hours", { count })]],
  [60, (t, count) => [t("{count} minute ago", { count }), t("{count} minutes ago", { count }), t("in {count} minute", { count }), t("in {count} minutes", { count })]],
];

/** "3 days ago", "in 2 hours", "just now"… for Unix seconds against now in milliseconds. */
export function relativeTime(t: TFunction, seconds: number | null | undefined, now: number): string {
  if (!seconds) return t("never");
  const diff = Math.round(now / 1000 - seconds);
  const past = diff >= 0;
  const abs = Math.abs(diff);
  for (const [size, texts] of RELATIVE_UNITS) {
    if (abs < size) continue;
    const count = Math.round(abs / size);
    return texts(t, count)[(past ? 0 : 2) + (count === 1 ? 0 : 1)]!;
  }
  return past ? t("just now") : t("in under a minute");
}

export const protectionKey = (profileId: string | undefined, bucket: string | undefined) => `${profileId ?? ""}\n${bucket ?? ""}`;
export const storageDestinations = (plan: PlanSummary) => plan.spec.targets.map((t) => t.destination).filter((d) => d.kind === "storage");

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
  const prot = (d: Place) => protection.get(protectionKey(d.profile_id, d.bucket));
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
