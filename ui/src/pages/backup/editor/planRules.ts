// Pure rules of the plan editor: the default plan settings and destinations, the source tiles,
// the checks that name a plan's first problem, what a change of source does to the destinations,
// and the settings that a save sends. Texts are English literals passed through `t`.
import type { TFunction } from "../../../lib/i18n";
import { newImageSource } from "./imageRules";
import {
  placeContains,
  samePlace,
  sourcePlace,
  type CollectorEntry,
  type ConnectionSummary,
  type ConnectionType,
  type DataKind,
  type DatabaseSource,
  type DbEngine,
  type ImagePlatform,
  type Place,
  type PlanSpec,
  type Schedule,
  type Source,
  type Target,
} from "./shared";

export const MAX_TARGETS = 10;
export const MAX_PLAN_NAME = 120;
export const MAX_BEFORE_COMMAND = 4096;
export const MAX_KEEP = 1000;
export const MAX_GUARD_FILES = 1_000_000;
export const DEFAULT_EXCLUDE = ["*.tmp", "~$*", ".DS_Store", "Thumbs.db", "desktop.ini"];

export const CONNECTION_TYPES: ConnectionType[] = ["sftp", "smb", "webdav", "ftps", "onedrive", "google_drive"];
export const DB_PORTS: Record<DbEngine, number> = { postgres: 5432, mysql: 3306, sqlserver: 1433, mongodb: 27017 };
export type SourceChoice = "local" | "storage" | ConnectionType | DbEngine | ImagePlatform;

export const isFileSource = (s: Source) => s.kind !== "database" && s.kind !== "image";

// ---- defaults ---------------------------------------------------------------------------------

/** The first destination of a plan: the active profile's storage, else this computer; daily at 02:00. */
export function newTarget(source: Source, profileId: string | null | undefined): Target {
  const destination: Place = profileId ? { kind: "storage", profile_id: profileId, bucket: "", prefix: "" } : { kind: "local", path: "" };
  return {
    id: "",
    destination,
    schedule: { kind: "daily", hour: 2, minute: 0 },
    engine: source.kind === "database" ? "encrypted" : "files",
    mode: "copy",
    skip_existing: false,
    retention: { last: 0, daily: 7, weekly: 4, monthly: 12, yearly: 5 },
    keep: source.kind === "image" ? 4 : 14,
    bandwidth_kib: 0,
  };
}

/** A destination added beside others: this computer, weekly on Sunday at 23:00. */
export function addedTarget(source: Source, profileId: string | null | undefined, existing: number): Target {
  const target = newTarget(source, profileId);
  if (existing === 0) return target;
  return { ...target, destination: { kind: "local", path: "" }, schedule: { kind: "weekly", weekday: 6, hour: 23, minute: 0 } };
}

export function newSpec(profileId: string | null | undefined): PlanSpec {
  const source: Source = { kind: "local", path: "" };
  return {
    name: "",
    source,
    targets: [newTarget(source, profileId)],
    include: [],
    exclude: [...DEFAULT_EXCLUDE],
    guard: { max_changed_percent: 20, max_changed_files: 500 },
    data_kind: "business_data",
    before_command: "",
    use_vss: false,
  };
}

/**
 * The plan settings the editor starts from: the defaults, overlaid key by key with a saved plan's settings or
 * prepared ones. Each given destination is laid over a new destination's defaults in the same way, since a
 * prepared plan (the bucket page's "Save as a backup plan…") names only its place and a switch or two.
 */
export function initialSpec(profileId: string | null | undefined, given?: Partial<PlanSpec>): PlanSpec {
  const spec = newSpec(profileId);
  if (!given) return spec;
  const out = overlaid(spec as unknown as Record<string, unknown>, given) as unknown as PlanSpec;
  if (Array.isArray(given.targets)) {
    out.targets = given.targets.map(
      (target) => overlaid(newTarget(out.source, profileId) as unknown as Record<string, unknown>, target) as unknown as Target,
    );
  }
  return out;
}

function overlaid(defaults: Record<string, unknown>, given: object): Record<string, unknown> {
  const out = { ...defaults };
  for (const [k, v] of Object.entries(given)) if (v !== undefined && v !== null) out[k] = v;
  return out;
}

export function newSource(choice: SourceChoice, profileId: string | null | undefined, connections: ConnectionSummary[], collectors: CollectorEntry[] = []): Source {
  if (choice === "local") return { kind: "local", path: "" };
  if (choice === "storage") return { kind: "storage", profile_id: profileId ?? "", bucket: "", prefix: "" };
  if ((CONNECTION_TYPES as string[]).includes(choice))
    return { kind: "connection", connection_id: connections.find((c) => c.kind.type === choice)?.id ?? "", path: "" };
  if (choice in DB_PORTS) {
    const engine = choice as DbEngine;
    return {
      kind: "database", engine, host: "", port: DB_PORTS[engine], user: "", tls: "prefer", databases: [], windows_auth: false,
      server_folder: "", local_folder: "", auth_database: engine === "mongodb" ? "admin" : "",
    };
  }
  return newImageSource(choice as ImagePlatform, connections, collectors);
}

export function choiceOf(source: Source, connections: ConnectionSummary[]): SourceChoice {
  switch (source.kind) {
    case "local":
    case "storage":
      return source.kind;
    case "connection":
      return connections.find((c) => c.id === source.connection_id)?.kind.type ?? "sftp";
    case "database":
      return source.engine;
    case "image":
      return source.platform;
  }
}

// ---- a change of source ------------------------------------------------------------------------

/** The plan settings once their source is `next`: the destinations' engines and copies kept, and the data kind. */
export function withSource(spec: PlanSpec, next: Source): PlanSpec {
  const prev = spec.source;
  const targets = spec.targets.map((target) => {
    let { engine, keep } = target;
    if (next.kind === "image") {
      engine = "files";
      keep = prev.kind === "image" ? keep : 4;
    } else {
      if (prev.kind === "image") keep = 14;
      if (next.kind === "local" || next.kind === "database") {
        if (next.kind === "database" && prev.kind !== "database") engine = "encrypted";
      } else {
        engine = "files";
      }
    }
    return { ...target, engine, keep };
  });
  let dataKind: DataKind = spec.data_kind;
  if (next.kind === "database") dataKind = "database";
  else if (next.kind === "image") dataKind = "server_image";
  else if (dataKind === "database" || dataKind === "server_image") dataKind = "business_data";
  return { ...spec, source: next, targets, data_kind: dataKind };
}

// ---- checks ------------------------------------------------------------------------------------

export function sourceProblem(t: TFunction, s: Source): string | null {
  switch (s.kind) {
    case "local":
      return s.path ? null : t("Choose the folder to back up.");
    case "storage":
      return s.profile_id && s.bucket ? null : t("Choose the bucket to back up.");
    case "connection":
      return s.connection_id ? null : t("Choose the connection to back up from.");
    case "database":
      return databaseProblem(t, s);
    case "image":
      if (s.platform === "collector") return s.collector_id ? null : t("Choose the server, or add one with Quelt Secure Data Collector.");
      if (s.platform === "openstack") {
        if (!s.auth_url || !s.credential_id) return t("Enter the Identity (Keystone) address and the application credential ID.");
      } else {
        if (!s.connection_id) return t("Choose the connection to the server.");
        if (s.temp_dir && !s.temp_dir.startsWith("/")) return t("The temporary folder on the server must start with /.");
      }
      if (s.machines.length === 0) return s.platform === "lvm" ? t("Choose the volumes to back up.") : t("Choose the machines to back up.");
      return null;
  }
}

function databaseProblem(t: TFunction, s: DatabaseSource): string | null {
  if (!s.host || !(s.port > 0)) return t("Enter the database server and port.");
  if (!s.windows_auth && !s.user && s.engine !== "mongodb") return t("Enter the database user.");
  if (s.engine === "sqlserver" && s.server_folder.trim() === "") return t("Enter the folder SQL Server writes backups to.");
  return null;
}

const isCloudDrive = (c: ConnectionSummary | undefined) => c?.kind.type === "onedrive" || c?.kind.type === "google_drive";
const isReadOnly = (c: ConnectionSummary | undefined) =>
  (c?.kind.type === "onedrive" || c?.kind.type === "google_drive") && c.kind.read_only;

/** The first problem of one destination, or null. */
export function targetProblem(t: TFunction, target: Target, source: Source, connections: ConnectionSummary[]): string | null {
  const d = target.destination;
  if (d.kind === "local" && !d.path) return t("Choose the folder on this computer.");
  if (d.kind === "storage" && (!d.profile_id || !d.bucket)) return t("Choose the storage profile and bucket.");
  const connection = d.kind === "connection" ? connections.find((c) => c.id === d.connection_id) : undefined;
  if (d.kind === "connection") {
    if (!d.connection_id) return t("Choose the connection.");
    if (isReadOnly(connection)) return t("This connection was signed in with read-only access, so files cannot be copied into it.");
  }
  const from = sourcePlace(source);
  if (from && (placeContains(from, d) || placeContains(d, from))) return t("The destination is the source folder, or inside it.");
  if (target.engine === "encrypted") {
    const r = target.retention;
    if (![r.last, r.daily, r.weekly, r.monthly, r.yearly].some((n) => n > 0)) return t("Keep at least one snapshot.");
    if (d.kind === "storage" && d.prefix === "") return t("Choose or add an empty folder in the bucket for the encrypted backup.");
    if (d.kind === "connection" && d.path.replace(/\//g, "") === "") return t("Choose a folder on the server for the encrypted backup.");
    if (isCloudDrive(connection))
      return t("Encrypted backups go to a server (SFTP, SMB, WebDAV, FTPS), a folder or object storage, not to OneDrive or Google Drive.");
  }
  if (!isFileSource(source) && target.engine === "files" && target.keep < 1) return t("Keep at least one copy.");
  return null;
}

export type BlockerPlace = "name" | "source" | "targets";
export interface Blocker {
  text: string;
  place: BlockerPlace;
  /** The destination to expand (0-based). */
  target?: number;
}

/** The first thing that keeps the plan from being saved, in the order the editor names them. */
export function planBlocker(
  t: TFunction,
  spec: PlanSpec,
  connections: ConnectionSummary[],
  secret: { typed: string; saved: boolean },
): Blocker | null {
  if (spec.name.trim() === "") return { text: t("Give the plan a name."), place: "name" };
  const problem = sourceProblem(t, spec.source);
  if (problem) return { text: problem, place: "source" };
  if (spec.source.kind === "image" && spec.source.platform === "openstack" && secret.typed === "" && !secret.saved)
    return { text: t("Enter the application credential secret."), place: "source" };
  if (spec.targets.length === 0) return { text: t("Add a destination."), place: "targets" };
  for (const [i, target] of spec.targets.entries()) {
    const p = targetProblem(t, target, spec.source, connections) ?? insideEncryptedBackup(t, spec.targets, i);
    if (p) return { text: t("Destination {index}: {problem}", { index: i + 1, problem: p }), place: "targets", target: i };
  }
  return null;
}

/** Whether destination `i` writes into another destination's encrypted backup (inside it, or at its folder as files). */
function insideEncryptedBackup(t: TFunction, targets: Target[], i: number): string | null {
  const d = targets[i]!;
  const j = targets.findIndex(
    (other, k) => k !== i && other.engine === "encrypted" && placeContains(other.destination, d.destination) && (!samePlace(other.destination, d.destination) || d.engine !== "encrypted"),
  );
  return j < 0 ? null : t("It is inside the encrypted backup of destination {other}. Choose a folder outside it.", { other: j + 1 });
}

// ---- fields ------------------------------------------------------------------------------------

/** A number field's value clamped to [min, max]; empty or invalid text is `fallback`. */
export function clampNumber(text: string | number, min: number, max: number, fallback = min): number {
  const n = typeof text === "number" ? text : text.trim() === "" ? NaN : Number(text);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(max, Math.max(min, Math.trunc(n)));
}
/** The guard's percentage: 1..100; empty or 0 is 1. */
export const guardPercent = (text: string) => clampNumber(text, 1, 100, 1);
export const guardFiles = (text: string) => clampNumber(text, 1, MAX_GUARD_FILES, 1);
export const keepCount = (text: string) => clampNumber(text, 0, MAX_KEEP, 0);
/** The command to run first on one line: every run of line breaks becomes one blank. */
export const oneLine = (text: string) => text.replace(/[\r\n]+/g, " ").slice(0, MAX_BEFORE_COMMAND);
export const linesOf = (text: string) => text.split("\n").map((l) => l.trim()).filter((l) => l !== "");

/** Free entries trimmed, empty ones dropped, duplicates removed, in entry order. */
export const uniqueEntries = (values: string[]) => [...new Set(values.map((v) => v.trim()).filter((v) => v !== ""))];

// ---- saving ------------------------------------------------------------------------------------

export interface EditorTexts {
  exclude: string;
  include: string;
  useVss: boolean;
  secret: string;
}

export const needsSourceSecret = (s: Source) => (s.kind === "database" && !s.windows_auth) || (s.kind === "image" && s.platform === "openstack");
export const isLocalEncrypted = (spec: PlanSpec) => spec.source.kind === "local" && spec.targets.some((x) => x.engine === "encrypted");

/** The plan settings and the source secret that a save sends. */
export function specToSave(spec: PlanSpec, texts: EditorTexts): { spec: PlanSpec; sourceSecret: string | null } {
  const files = isFileSource(spec.source);
  const localEncrypted = isLocalEncrypted(spec);
  return {
    spec: {
      ...spec,
      name: spec.name.trim(),
      exclude: files ? linesOf(texts.exclude) : [],
      include: files && !localEncrypted ? linesOf(texts.include) : [],
      before_command: spec.before_command.trim(),
      use_vss: localEncrypted && texts.useVss,
      targets: spec.targets.map((x) => ({ ...x, skip_existing: x.mode === "copy" && x.engine === "files" && x.skip_existing })),
    },
    sourceSecret: needsSourceSecret(spec.source) && texts.secret !== "" ? texts.secret : null,
  };
}

// ---- schedules -----------------------------------------------------------------------------------

export const SCHEDULE_KINDS: Schedule["kind"][] = ["manual", "interval", "daily", "weekly", "monthly", "yearly"];
export const INTERVAL_MINUTES = [15, 30, 60, 120, 180, 360, 720, 1440];
export const BANDWIDTH_CHOICES = [0, 1024, 5120, 10240, 51200, 102400];

/** A schedule of another kind, at the time of day of the current one (02:00 when it has none). */
export function scheduleOfKind(current: Schedule, kind: Schedule["kind"]): Schedule {
  const hour = "hour" in current ? current.hour : 2;
  const minute = "minute" in current ? current.minute : 0;
  switch (kind) {
    case "manual":
      return { kind };
    case "interval":
      return { kind, minutes: 60 };
    case "daily":
      return { kind, hour, minute };
    case "weekly":
      return { kind, weekday: 6, hour, minute };
    case "monthly":
      return { kind, day: 1, hour, minute };
    case "yearly":
      return { kind, month: 1, day: 1, hour, minute };
  }
}

/** "HH:MM" read into hour and minute; null when it does not read as two numbers. */
export function parseTime(text: string): { hour: number; minute: number } | null {
  const m = /^(\d{1,2}):(\d{1,2})$/.exec(text.trim());
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  return hour < 24 && minute < 60 ? { hour, minute } : null;
}

export function intervalLabel(t: TFunction, minutes: number): string {
  if (minutes < 60) return t("{count} minutes", { count: minutes });
  if (minutes === 60) return t("1 hour");
  if (minutes === 1440) return t("24 hours");
  return t("{count} hours", { count: minutes / 60 });
}

export const bandwidthLabel = (t: TFunction, kib: number) => (kib === 0 ? t("Unlimited") : `${kib / 1024} MB/s`);
/** The bandwidth choice shown: the target's own when it is one, else "Unlimited" (0). */
export const bandwidthChoice = (kib: number) => (BANDWIDTH_CHOICES.includes(kib) ? kib : 0);

// ---- destinations --------------------------------------------------------------------------------

/** The destination a tile gives: an empty local folder, the active profile's storage, or the first usable connection. */
export function placeOfKind(kind: Place["kind"], target: Target, profileId: string | null | undefined, connections: ConnectionSummary[]): Place {
  if (kind === "local") return { kind: "local", path: "" };
  if (kind === "storage") return { kind: "storage", profile_id: profileId ?? "", bucket: "", prefix: "" };
  const usable = connections.find((c) => !isReadOnly(c) && !(target.engine === "encrypted" && isCloudDrive(c)));
  return { kind: "connection", connection_id: usable?.id ?? "", path: "" };
}

/** Connections a destination cannot use: read-only sign-ins, and cloud drives for encrypted backups. */
export const disabledConnectionIds = (connections: ConnectionSummary[], engine: Target["engine"]) =>
  connections.filter((c) => isReadOnly(c) || (engine === "encrypted" && isCloudDrive(c))).map((c) => c.id);
