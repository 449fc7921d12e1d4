// The records the backup commands send and take, as the back end writes them: snake_case keys,
// enumerations with data tagged by "kind" (places, sources, schedules) or "type" (connection
// kinds), unit enumerations as their lower-case names. Times are whole seconds since 1970 UTC.
// Optional values arrive as null; readers here also accept them left out.

export type Seconds = number;

// ---- schedules, places and sources ----------------------------------------------------------

export type Schedule =
  | { kind: "manual" }
  | { kind: "interval"; minutes: number }
  | { kind: "daily"; hour: number; minute: number }
  /** weekday: 0 = Monday … 6 = Sunday. */
  | { kind: "weekly"; weekday: number; hour: number; minute: number }
  | { kind: "monthly"; day: number; hour: number; minute: number }
  /** month: 1 … 12. */
  | { kind: "yearly"; month: number; day: number; hour: number; minute: number };
export type ScheduleKind = Schedule["kind"];

export interface LocalPlace {
  kind: "local";
  path: string;
}
export interface ConnectionPlace {
  kind: "connection";
  connection_id: string;
  path: string;
}
export interface StoragePlace {
  kind: "storage";
  profile_id: string;
  bucket: string;
  prefix: string;
}
export type Place = LocalPlace | ConnectionPlace | StoragePlace;
export type PlaceKind = Place["kind"];
/** A storage place without its tag (the reporting folder). */
export type QueltPlace = Omit<StoragePlace, "kind">;

export const DB_ENGINES = ["postgres", "mysql", "sqlserver", "mongodb"] as const;
export type DbEngine = (typeof DB_ENGINES)[number];
export const TLS_MODES = ["off", "prefer", "require", "verify"] as const;
export type TlsMode = (typeof TLS_MODES)[number];

export interface DatabaseSource {
  kind: "database";
  engine: DbEngine;
  host: string;
  port: number;
  user: string;
  tls: TlsMode;
  databases: string[];
  windows_auth: boolean;
  server_folder: string;
  local_folder: string;
  auth_database: string;
}

export const IMAGE_PLATFORMS = ["kvm", "openstack", "lvm", "collector"] as const;
export type ImagePlatform = (typeof IMAGE_PLATFORMS)[number];

export interface ImageSource {
  kind: "image";
  platform: ImagePlatform;
  connection_id: string;
  machines: string[];
  temp_dir: string;
  sudo: boolean;
  snapshot_size: string;
  auth_url: string;
  credential_id: string;
  region: string;
  /** Kept for stored plans: certificates are always checked (`tls_ca_file`, `tls_fingerprint`). */
  tls_insecure: boolean;
  /** A CA file on this computer that the OpenStack addresses' certificates may chain to. */
  tls_ca_file: string;
  /** The SHA-256 fingerprint the identity host's certificate must have (hex, colons allowed). */
  tls_fingerprint: string;
  collector_id: string;
  exclude: string[];
}

export type Source = Place | DatabaseSource | ImageSource;
export type SourceKind = Source["kind"];

// ---- plans -----------------------------------------------------------------------------------

export const DATA_KINDS = ["business_data", "database", "system_config", "server_image"] as const;
export type DataKind = (typeof DATA_KINDS)[number];
export type Engine = "files" | "encrypted";
export type Mode = "copy" | "mirror";

export interface Retention {
  last: number;
  daily: number;
  weekly: number;
  monthly: number;
  yearly: number;
}

export interface GuardSettings {
  max_changed_percent: number;
  max_changed_files: number;
}

/** One destination of a plan; `id` is "" for a destination not saved yet. */
export interface Target {
  id: string;
  destination: Place;
  schedule: Schedule;
  engine: Engine;
  mode: Mode;
  skip_existing: boolean;
  retention: Retention;
  /** Dump files (or images) kept per database (machine) at the destination. */
  keep: number;
  /** KiB per second; 0 = no limit. */
  bandwidth_kib: number;
}

/** A plan's settings: the "spec" argument of `sync_save_job` and the "spec" of a plan. */
export interface PlanSpec {
  name: string;
  source: Source;
  targets: Target[];
  include: string[];
  exclude: string[];
  guard: GuardSettings;
  data_kind: DataKind;
  /** "" for none. */
  before_command: string;
  use_vss: boolean;
}

// ---- runs ------------------------------------------------------------------------------------

export const RUN_STATUSES = ["running", "completed", "warning", "failed", "blocked", "skipped", "cancelled"] as const;
export type RunStatus = (typeof RUN_STATUSES)[number];
export const RUN_TRIGGERS = ["manual", "schedule", "catch_up", "approved", "restore", "restore_test"] as const;
export type RunTrigger = (typeof RUN_TRIGGERS)[number];

export interface GuardReport {
  blocked: boolean;
  reasons: string[];
  source_files: number;
  source_bytes: number;
  destination_files: number;
  new_files: number;
  updated_files: number;
  deleted_files: number;
  samples: string[];
}

export interface RunRecord {
  id: string;
  /** Absent for restores. */
  job_id?: string | null;
  target_id?: string | null;
  name: string;
  trigger: RunTrigger;
  started_at: Seconds;
  /** Absent while running. */
  finished_at?: Seconds | null;
  status: RunStatus;
  message: string;
  copied_files?: number;
  copied_bytes?: number;
  archived_files?: number;
  deleted_files?: number;
  errors?: number;
  verify_mismatches?: number;
  guard?: GuardReport | null;
  snapshot_id?: string | null;
}

export interface BlockedRun {
  run_id: string;
  at: Seconds;
  report: GuardReport;
}

/** The run state of one destination of a plan. */
export interface TargetState {
  target_id: string;
  next_run?: Seconds | null;
  /** The running or latest run; its `started_at` is that run's start. */
  last_run?: RunRecord | null;
  last_success_at?: Seconds | null;
  last_source_bytes?: number | null;
  blocked?: BlockedRun | null;
}

/** The payload of "sync-progress"; `job_id` is null for restores. */
export interface SyncProgress {
  job_id: string | null;
  run_id: string;
  phase: string;
  bytes: number;
  total_bytes: number;
  transfers: number;
  total_transfers: number;
  /** Bytes per second. */
  speed: number;
}

export interface RunProgress {
  run_id: string;
  target_id: string | null;
  progress: SyncProgress | null;
}

/** One item of `sync_list_jobs`; also the answer of `sync_save_job` (without the last two keys). */
export interface PlanSummary {
  id: string;
  spec: PlanSpec;
  enabled: boolean;
  created_at: Seconds;
  updated_at: Seconds;
  targets: TargetState[];
  running: RunProgress[];
  has_source_secret: boolean;
}

// ---- connections -----------------------------------------------------------------------------

export type ConnectionKind =
  | { type: "sftp"; host: string; port: number; user: string; key_file?: string | null; host_keys?: string | null }
  | { type: "smb"; host: string; port: number; user: string; domain: string }
  | { type: "webdav"; url: string; vendor: string; user: string }
  | { type: "ftps"; host: string; port: number; user: string; implicit_tls: boolean }
  | { type: "onedrive"; account: string; drive_id: string; drive_type: string; drive_name: string; read_only: boolean }
  | {
      type: "google_drive";
      account: string;
      shared_drive_id?: string | null;
      shared_drive_name?: string | null;
      read_only: boolean;
    };
export type ConnectionType = ConnectionKind["type"];

export interface Connection {
  id: string;
  name: string;
  kind: ConnectionKind;
  created_at: Seconds;
  updated_at: Seconds;
}

/**
 * One item of `sync_list_connections`: whether its secret is stored, and the SHA-256 fingerprints
 * of an SFTP connection's recorded host keys ("{key type} SHA256:{base64}", as ssh-keygen -l
 * shows them; empty for other kinds).
 */
export interface ConnectionSummary extends Connection {
  has_secret: boolean;
  host_key_fingerprints: string[];
}

/** The answer of `sync_save_connection`: the stored connection and its host keys' fingerprints. */
export interface SavedConnection extends Connection {
  host_key_fingerprints: string[];
}

/** The "input" of `sync_save_connection` and `sync_test_connection`. */
export interface ConnectionInput {
  id: string | null;
  name: string;
  kind: ConnectionKind;
  secret: string | null;
  sign_in_id: string | null;
}

export type Provider = "onedrive" | "google_drive";
export interface DriveEntry {
  /** Empty for the Google personal drive. */
  id: string;
  name: string;
  /** "my_drive" for the personal drive. */
  drive_type: string;
}
export interface SignInResult {
  sign_in_id: string;
  provider: Provider;
  account: string;
  read_only: boolean;
  drives: DriveEntry[];
}

export interface DatabaseCheck {
  version: string;
  databases: string[];
  tool: string;
}

// ---- encrypted backups and key files ----------------------------------------------------------

export interface Repository {
  id: string;
  name: string;
  place: Place;
  fingerprint: string;
  created_at: Seconds;
  key_saved_at?: Seconds | null;
  imported: boolean;
}

/** One item of `backup_list_repositories`. */
export interface RepositorySummary extends Repository {
  /** The key is in this computer's credential store. */
  has_key: boolean;
  /** Names of the plans that write to it. */
  plans: string[];
}

export interface KeyFileSummary {
  name: string;
  kind: "storage" | "local" | "server";
  endpoint: string;
  bucket: string;
  prefix: string;
  path: string;
  server: string;
  fingerprint: string;
  /** A date-time text. */
  created_at: string;
}

export interface SnapshotSummary {
  total_files_processed: number;
  total_bytes_processed: number;
  data_added: number;
}
export interface Snapshot {
  id: string;
  short_id: string;
  /** A date-time text. */
  time: string;
  hostname: string;
  paths: string[];
  tags?: string[] | null;
  summary?: SnapshotSummary | null;
}

export interface SnapshotRestoreRequest {
  repository_id: string;
  snapshot_id: string;
  root: string | null;
  /** A folder of this computer. */
  target: string;
}

export interface RestoreRequest {
  profile_id: string;
  bucket: string;
  prefix: string;
  /** UTC date-time text ("2026-01-02T03:04:00.000Z"), or null for the current files. */
  at: string | null;
  target: LocalPlace | ConnectionPlace;
}

// ---- settings, reports, engines ---------------------------------------------------------------

export interface Reporting {
  /** None while central reports are off. */
  place?: QueltPlace | null;
  machine_id: string;
  machine_name: string;
  last_published_at?: Seconds | null;
  last_error?: string | null;
}

export interface BackupSettings {
  reporting: Reporting;
  host_name: string;
}

export interface PlanReport {
  id: string;
  target_id: string;
  name: string;
  data_kind: DataKind | string;
  engine: Engine | string;
  source_kind: string;
  schedule: Schedule;
  enabled: boolean;
  created_at: Seconds;
  source: string;
  destination: string;
  destination_kind: string;
  bucket: string;
  prefix: string;
  last_status: RunStatus | null;
  last_run_at: Seconds | null;
  last_success_at: Seconds | null;
  blocked: boolean;
  second_copy: boolean;
  retention: Retention | null;
  /** Null (or left out) when the plan has no key to save. */
  key_saved?: boolean | null;
}

export interface MachineReport {
  format: string;
  version: number;
  machine_id: string;
  machine_name: string;
  os: string;
  app_version: string;
  published_at: Seconds;
  plans: PlanReport[];
}

export interface BucketProtection {
  bucket: string;
  versioning: string;
  object_lock: boolean | null;
}

export interface EngineStatus {
  available: boolean;
  version: string | null;
  error: string | null;
  encrypted_available: boolean;
  encrypted_version: string | null;
  own_onedrive_app: boolean;
  own_google_app: boolean;
}

/** A paired collector as `collector_list` lists it. */
export interface CollectorEntry {
  id: string;
  name: string;
  host: string;
  port: number;
  fingerprint: string;
  os: string;
  os_name: string;
  version: string;
  paired_at: Seconds;
  connection_id: string;
  plans: string[];
}

/** A storage profile as the labels need it. */
export interface ProfileRef {
  id: string;
  name: string;
}
