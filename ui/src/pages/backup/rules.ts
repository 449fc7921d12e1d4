// The labels and rules of the backup interface: pure functions that turn plan records into text
// and answer when a destination is overdue, whether a place lies inside another and whether a
// destination's data is also kept elsewhere. Texts go through `t` (the language in force; pages
// that call these redraw on a language change through `useT`). Times are Unix seconds; "now" is
// milliseconds (Date.now()).
import { localeTag, t as translateNow, type TFunction } from "../../lib/i18n";
import { useCollectorStore } from "./collectors";
import type {
  ConnectionKind,
  ConnectionSummary,
  DataKind,
  DbEngine,
  ImagePlatform,
  Place,
  PlanSummary,
  ProfileRef,
  RunStatus,
  RunTrigger,
  Schedule,
  Seconds,
  Source,
  Target,
  TargetState,
} from "./types";

export { DATA_KINDS } from "./types";

type Connections = readonly Pick<ConnectionSummary, "id" | "name" | "kind">[];
type Profiles = readonly ProfileRef[];

// ---- labels ----------------------------------------------------------------------------------

/** Monday first: index 0 … 6 as the schedules number them. */
export const weekdays = (): string[] => [
  translateNow("Monday"), translateNow("Tuesday"), translateNow("Wednesday"), translateNow("Thursday"),
  translateNow("Friday"), translateNow("Saturday"), translateNow("Sunday"),
];

// A year without 29 February, so that any month and day of a schedule has a date.
const PLAIN_YEAR = 2001;

/** The twelve month names in the page's locale, January first. */
export function monthNames(): string[] {
  const format = new Intl.DateTimeFormat(localeTag(), { month: "long", timeZone: "UTC" });
  return Array.from({ length: 12 }, (_, m) => format.format(Date.UTC(PLAIN_YEAR, m, 15)));
}

const two = (n: number) => String(n).padStart(2, "0");
const clock = (hour: number, minute: number) => `${two(hour)}:${two(minute)}`;
const MINUTES_PER_DAY = 1_440;

function dayOfYear(month: number, day: number): string {
  const valid = Number.isInteger(month) && month >= 1 && month <= 12 && Number.isInteger(day) && day >= 1 && day <= 31;
  if (!valid) return `${day}/${month}`;
  return new Intl.DateTimeFormat(localeTag(), { day: "numeric", month: "long", timeZone: "UTC" }).format(Date.UTC(PLAIN_YEAR, month - 1, day));
}

/** "Daily at 02:00", "Every 2 hours", "Manual only"… */
export function describeSchedule(schedule: Schedule): string {
  const t = translateNow;
  switch (schedule.kind) {
    case "manual":
      return t("Manual only");
    case "interval": {
      const m = schedule.minutes;
      if (m > 0 && m % MINUTES_PER_DAY === 0) return m === MINUTES_PER_DAY ? t("Every day") : t("Every {count} days", { count: m / MINUTES_PER_DAY });
      if (m > 0 && m % 60 === 0) return m === 60 ? t("Every hour") : t("Every {count} hours", { count: m / 60 });
      return t("Every {count} minutes", { count: m });
    }
    case "daily":
      return t("Daily at {time}", { time: clock(schedule.hour, schedule.minute) });
    case "weekly": {
      const day = weekdays()[schedule.weekday];
      const time = clock(schedule.hour, schedule.minute);
      return day === undefined ? t("Every week at {time}", { time }) : t("Every {day} at {time}", { day, time });
    }
    case "monthly":
      return t("Monthly on day {day} at {time}", { day: schedule.day, time: clock(schedule.hour, schedule.minute) });
    case "yearly":
      return t("Every year on {date} at {time}", { date: dayOfYear(schedule.month, schedule.day), time: clock(schedule.hour, schedule.minute) });
  }
}

export function dataKindLabel(kind: DataKind | string): string {
  const t = translateNow;
  switch (kind) {
    case "business_data": return t("Business data and information");
    case "database": return t("Database");
    case "system_config": return t("System configuration files");
    case "server_image": return t("Server operating system backup");
    default: return kind;
  }
}

export function dataKindHint(kind: DataKind | string): string {
  const t = translateNow;
  switch (kind) {
    case "business_data": return t("Documents, spreadsheets, media and other files people work with.");
    case "database":
      return t("Dump the database to a folder with the command to run first, then back up that folder. Encrypted backups are recommended.");
    case "system_config": return t("Configuration folders of servers and applications, such as /etc or an application settings folder.");
    case "server_image":
      return t("Image files made by your system backup tool (Windows Server Backup, a VM snapshot export…), backed up from the folder they are written to.");
    default: return "";
  }
}

export const engineLabel = (engine: string): string => (engine === "encrypted" ? translateNow("Encrypted snapshots") : translateNow("Files as they are"));

export function kindLabel(kind: Pick<ConnectionKind, "type">): string {
  switch (kind.type) {
    case "sftp": return "SFTP";
    case "smb": return "SMB";
    case "webdav": return "WebDAV";
    case "ftps": return "FTPS";
    case "onedrive": return "OneDrive";
    case "google_drive": return "Google Drive";
    default: return String((kind as { type: unknown }).type);
  }
}

/** The address line of a connection: "user@host:22 · key file", the URL, the account and drive… */
export function connectionDetail(kind: ConnectionKind): string {
  const t = translateNow;
  const parts: string[] = [];
  switch (kind.type) {
    case "sftp":
      parts.push(`${kind.user}@${kind.host}:${kind.port}`);
      if (kind.key_file) parts.push(t("key file"));
      break;
    case "smb":
      parts.push(`${kind.user ? `${kind.user}@` : ""}${kind.host}:${kind.port}`);
      break;
    case "webdav":
      parts.push(kind.url);
      break;
    case "ftps":
      parts.push(`${kind.user}@${kind.host}:${kind.port}`, kind.implicit_tls ? t("implicit TLS") : t("explicit TLS"));
      break;
    case "onedrive":
      parts.push(kind.account, kind.drive_name);
      if (kind.read_only) parts.push(t("read-only"));
      break;
    case "google_drive":
      parts.push(kind.account, kind.shared_drive_name || t("My Drive"));
      if (kind.read_only) parts.push(t("read-only"));
      break;
  }
  return parts.join(" · ");
}

export function databaseLabel(engine: DbEngine | string): string {
  switch (engine) {
    case "postgres": return "PostgreSQL";
    case "mysql": return "MySQL / MariaDB";
    case "sqlserver": return "SQL Server";
    case "mongodb": return "MongoDB";
    default: return engine;
  }
}

export function platformLabel(platform: ImagePlatform | string): string {
  const t = translateNow;
  switch (platform) {
    case "kvm": return t("KVM / libvirt virtual machines");
    case "openstack": return t("OpenStack instances");
    case "lvm": return t("Linux server (LVM)");
    case "collector": return t("Server (Quelt Secure Data Collector)");
    default: return platform;
  }
}

const withoutLeadingSlashes = (path: string) => path.replace(/^\/+/, "");

/** Where a place is: the path; "profile › bucket/prefix"; "connection: /path". */
export function placeLabel(place: Place, connections: Connections, profiles: Profiles): string {
  switch (place.kind) {
    case "local":
      return place.path;
    case "storage": {
      const profile = profiles.find((p) => p.id === place.profile_id);
      return `${profile ? `${profile.name} › ` : ""}${place.bucket}/${place.prefix}`;
    }
    case "connection": {
      const connection = connections.find((c) => c.id === place.connection_id);
      return `${connection ? connection.name : translateNow("Deleted connection")}: /${withoutLeadingSlashes(place.path)}`;
    }
  }
}

export function placeKindLabel(place: Place, connections: Connections): string {
  switch (place.kind) {
    case "local": return translateNow("This computer");
    case "storage": return translateNow("Object storage");
    case "connection": {
      const connection = connections.find((c) => c.id === place.connection_id);
      return connection ? kindLabel(connection.kind) : translateNow("Connection");
    }
  }
}

const isPlace = (source: Source): source is Place => source.kind === "local" || source.kind === "connection" || source.kind === "storage";

/** The source itself when it is a place; null for database and image sources. */
export const sourcePlace = (source: Source | null | undefined): Place | null => (source && isPlace(source) ? source : null);

/** The host of an address without its scheme and path: "https://keystone.example:5000/v3" → "keystone.example:5000". */
const hostOf = (url: string) => url.replace(/^https?:\/\//, "").replace(/\/.*$/, "");

/** One line that says what a plan backs up. */
export function sourceLabel(source: Source, connections: Connections, profiles: Profiles): string {
  const t = translateNow;
  if (source.kind === "database") {
    const who = source.windows_auth ? "" : `${source.user}@`;
    const names = source.databases.length > 0 ? source.databases.join(", ") : t("all databases");
    return [databaseLabel(source.engine), `${who}${source.host}:${source.port}`, names].join(" · ");
  }
  if (source.kind === "image") {
    if (source.platform === "collector") {
      const collector = useCollectorStore.getState().collectors.find((c) => c.id === source.collector_id);
      const disks = source.machines.length > 0 ? source.machines.join(", ") : t("all disks");
      return [platformLabel(source.platform), collector ? collector.name : t("Unpaired server"), disks].join(" · ");
    }
    const where =
      source.platform === "openstack"
        ? hostOf(source.auth_url)
        : (connections.find((c) => c.id === source.connection_id)?.name ?? t("Deleted connection"));
    return [platformLabel(source.platform), where, source.machines.join(", ")].join(" · ");
  }
  return `${placeKindLabel(source, connections)} · ${placeLabel(source, connections, profiles)}`;
}

export function sourceKindLabel(source: Source, connections: Connections): string {
  if (source.kind === "database") return databaseLabel(source.engine);
  if (source.kind === "image") return platformLabel(source.platform);
  return placeKindLabel(source, connections);
}

/** How a destination keeps its copies. */
export function storageLabel(source: Source, target: Pick<Target, "engine" | "mode" | "retention" | "keep">): string {
  const t = translateNow;
  if (target.engine === "encrypted") {
    const r = target.retention;
    const rules = [
      r.last > 0 ? t("last {count}", { count: r.last }) : "",
      r.daily > 0 ? t("{count} daily", { count: r.daily }) : "",
      r.weekly > 0 ? t("{count} weekly", { count: r.weekly }) : "",
      r.monthly > 0 ? t("{count} monthly", { count: r.monthly }) : "",
      r.yearly > 0 ? t("{count} yearly", { count: r.yearly }) : "",
    ].filter(Boolean);
    return rules.length > 0 ? `${t("Encrypted snapshots")} · ${rules.join(", ")}` : t("Encrypted snapshots");
  }
  if (source.kind === "database") return t("Dump files · newest {count} kept", { count: target.keep });
  if (source.kind === "image") return t("qcow2 images · newest {count} kept per machine", { count: target.keep });
  return target.mode === "mirror" ? t("Files as they are · mirror") : t("Files as they are · copy");
}

export function statusLabel(status: RunStatus | string): string {
  const t = translateNow;
  switch (status) {
    case "running": return t("Running");
    case "completed": return t("Completed");
    case "warning": return t("Completed with warnings");
    case "failed": return t("Failed");
    case "blocked": return t("Stopped by the ransomware guard");
    case "skipped": return t("Skipped");
    case "cancelled": return t("Cancelled");
    default: return status;
  }
}

export type StatusColor = "success" | "warning" | "error" | "info" | "default";
export function statusColor(status: RunStatus | string): StatusColor {
  switch (status) {
    case "completed": return "success";
    case "warning":
    case "skipped": return "warning";
    case "failed":
    case "blocked": return "error";
    case "running": return "info";
    default: return "default";
  }
}

export function triggerLabel(trigger: RunTrigger | string): string {
  const t = translateNow;
  switch (trigger) {
    case "manual": return t("Run by hand");
    case "schedule": return t("Scheduled");
    case "catch_up": return t("Catch-up after the computer was off");
    case "approved": return t("Approved after review");
    case "restore": return t("Restore");
    case "restore_test": return t("Restore test");
    default: return trigger;
  }
}

/** The local date and time in the page's locale; "—" for no time. */
export function formatTime(seconds: Seconds | null | undefined): string {
  if (!seconds) return "—";
  return new Date(seconds * 1000).toLocaleString(localeTag());
}

// Past one, past many, future one, future many.
const RELATIVE_UNITS: [number, (t: TFunction, count: number) => [string, string, string, string]][] = [
  [86_400, (t, count) => [t("{count} day ago", { count }), t("{count} days ago", { count }), t("in {count} day", { count }), t("in {count} days", { count })]],
  [3_600, (t, count) => [t("{count} hour ago", { count }), t("{count} hours ago", { count }), t("in {count} hour", { count }), t("in {count} hours", { count })]],
  [60, (t, count) => [t("{count} minute ago", { count }), t("{count} minutes ago", { count }), t("in {count} minute", { count }), t("in {count} minutes", { count })]],
];

/**
 * "3 days ago", "in 2 hours", "just now", "in under a minute", "never", for a time that may lie
 * ahead (a scheduled run). A time at or before `now` reads as past.
 */
export function relativeTime(seconds: Seconds | null | undefined, now: number = Date.now(), t: TFunction = translateNow): string {
  if (!seconds) return t("never");
  const d = Math.round(seconds - now / 1000);
  const past = d <= 0;
  const n = Math.abs(d);
  for (const [size, texts] of RELATIVE_UNITS) {
    if (n < size) continue;
    const count = Math.round(n / size);
    return texts(t, count)[(past ? 0 : 2) + (count === 1 ? 0 : 1)]!;
  }
  return past ? t("just now") : t("in under a minute");
}

/**
 * How far ahead of `now` the time of something that has happened may lie and still read "just
 * now": the clock of another computer (a central report) or a clock set back a little.
 */
export const CLOCK_SKEW_SECONDS = 300;

/**
 * `relativeTime` of something that has happened (a run's end, a saved key file, a report): a time
 * up to `CLOCK_SKEW_SECONDS` ahead of `now` reads "just now", never as the future. Further ahead
 * it reads as it is, which shows a clock that is plainly wrong.
 */
export function relativeTimeSince(seconds: Seconds | null | undefined, now: number = Date.now(), t: TFunction = translateNow): string {
  if (seconds && seconds > now / 1000 && seconds - now / 1000 <= CLOCK_SKEW_SECONDS) return t("just now");
  return relativeTime(seconds, now, t);
}

/** A folder path and a name: "a/b" + "c" → "a/b/c"; the name alone for an empty path. */
export function joinPath(path: string, name: string): string {
  const folder = path.replace(/^\/+|\/+$/g, "");
  return folder === "" ? name : `${folder}/${name}`;
}

// ---- rules -----------------------------------------------------------------------------------

const OVERDUE_AFTER: Partial<Record<Schedule["kind"], number>> = { daily: 259_200, weekly: 864_000, monthly: 3_456_000, yearly: 32_832_000 };
const MIN_INTERVAL_GRACE = 172_800;

/** Seconds without a success after which a destination is overdue; null for manual ones. */
export function overdueAfterSeconds(schedule: Schedule | null | undefined): number | null {
  if (!schedule || schedule.kind === "manual") return null;
  if (schedule.kind === "interval") return Math.max(3 * schedule.minutes * 60, MIN_INTERVAL_GRACE);
  return OVERDUE_AFTER[schedule.kind] ?? null;
}

type PlanLike = Pick<PlanSummary, "id" | "enabled" | "created_at" | "targets"> & { spec: Pick<PlanSummary["spec"], "source" | "targets"> };

/** The plan's state of that destination, or an empty one when the back end has none yet. */
export function targetState(plan: Pick<PlanSummary, "targets">, targetId: string): TargetState {
  return (
    plan.targets?.find((s) => s.target_id === targetId) ?? {
      target_id: targetId, next_run: null, last_run: null, last_success_at: null, last_source_bytes: null, blocked: null,
    }
  );
}

/** A scheduled destination of an enabled plan whose last success (or the plan's creation) is too long ago. */
export function isTargetOverdue(plan: Pick<PlanLike, "enabled" | "created_at" | "targets">, target: Pick<Target, "id" | "schedule">, now: number = Date.now()): boolean {
  const after = overdueAfterSeconds(target.schedule);
  if (after === null || !plan.enabled) return false;
  const since = targetState(plan, target.id).last_success_at ?? plan.created_at;
  return now / 1000 - since > after;
}

export const isOverdue = (plan: PlanLike, now: number = Date.now()): boolean => plan.spec.targets.some((t) => isTargetOverdue(plan, t, now));

const withoutTrailingSeparators = (path: string) => path.replace(/[/\\]+$/, "");

/** Whether `inner` is `outer` or lies inside it, byte for byte, as the back end compares paths. */
export function pathContains(outer: string, inner: string): boolean {
  const x = withoutTrailingSeparators(outer);
  const y = withoutTrailingSeparators(inner);
  if (x === y || x === "") return true;
  return y.length > x.length && y.startsWith(x) && (y[x.length] === "/" || y[x.length] === "\\");
}

/** Whether place `b` is `a` or lies inside it; places of different kinds never. */
export function placeContains(a: Place, b: Place): boolean {
  if (a.kind === "local" && b.kind === "local") return pathContains(a.path, b.path);
  if (a.kind === "connection" && b.kind === "connection")
    return a.connection_id === b.connection_id && pathContains(withoutLeadingSlashes(a.path), withoutLeadingSlashes(b.path));
  if (a.kind === "storage" && b.kind === "storage") return a.profile_id === b.profile_id && a.bucket === b.bucket && pathContains(a.prefix, b.prefix);
  return false;
}

export const samePlace = (a: Place, b: Place): boolean => placeContains(a, b) && placeContains(b, a);

/** Equal in every field, whatever the key order. */
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameValue((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

/** Whether two plans back up the same data: overlapping source places, or equal non-place sources. */
function sameData(a: Source, b: Source): boolean {
  const x = sourcePlace(a);
  const y = sourcePlace(b);
  if (x && y) return placeContains(x, y) || placeContains(y, x);
  if (!x && !y) return sameValue(a, b);
  return false;
}

/** Whether the data of this destination is also kept in another place, by this plan or another. */
export function hasSecondCopy(plan: PlanLike, target: Pick<Target, "id" | "destination">, plans: readonly PlanLike[]): boolean {
  return plans.some((other) =>
    other.spec.targets.some((t) => {
      if (other.id === plan.id && t.id === target.id) return false;
      if (samePlace(t.destination, target.destination)) return false;
      if (other.id === plan.id) return true;
      if (sameData(other.spec.source, plan.spec.source)) return true;
      const onward = sourcePlace(other.spec.source);
      return onward !== null && (placeContains(onward, target.destination) || placeContains(target.destination, onward));
    }),
  );
}
