// The one way the pages reach the back end: `invokeCommand` with the active profile's id, the
// named command groups, the change signal pages refresh on, and the clipboard.
import { t } from "./i18n";
import { invoke, isDesktopApp as shellPresent } from "./ipc";
import { useMonitorStore, useProfileStore } from "./stores";

export const COLLECTOR_PORT = 19644;
export const PINNED_DESTINATIONS_EVENT = "pinned-destinations-changed";
export const QUICK_UPLOAD_QUEUED_EVENT = "quick-upload-queued";
export const QUICK_UPLOAD_REQUEST_EVENT = "quick-upload-request";
export const SYNC_CHANGED_EVENT = "sync-changed";
export const SYNC_PROGRESS_EVENT = "sync-progress";

export const PROFILE_CHANGED_TEXT = "The active profile changed. Select the items again.";
export const COPY_PROFILE_CHANGED_TEXT = "The active profile changed. Copy or select the items again.";
export const DESTINATION_CHANGED_TEXT = "The destination profile changed. Paste again.";
export const HISTORY_PROFILE_CHANGED_TEXT = "Profile changed. Open history again.";
export const NOT_DESKTOP_TEXT =
  "This page is not running in the desktop application; this feature requires the desktop application.";

export function isDesktopApp(): boolean {
  return shellPresent();
}

/** The text of an error value: an error's message, the JSON of an object, or the plain text. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "object" && e !== null) {
    if (typeof (e as { message?: unknown }).message === "string") return (e as { message: string }).message;
    try {
      return JSON.stringify(e);
    } catch {
      return String(e);
    }
  }
  return String(e);
}

type Args = Record<string, unknown>;

/** How the wrapper reaches the shell; tests point it elsewhere. */
export const channel = {
  available: (): boolean => shellPresent(),
  invoke: (command: string, args: Args): Promise<unknown> => invoke(command, args),
};

/** Calls a back-end command with `expectedProfileId` of the active profile (unless the caller names it). */
export async function invokeCommand<T = unknown>(command: string, args: Args = {}): Promise<T> {
  const full: Args = { expectedProfileId: useProfileStore.getState().activeProfileId ?? null, ...args };
  if (full.expectedProfileId === undefined) delete full.expectedProfileId;
  const monitor = useMonitorStore.getState();
  monitor.incrementRequests();
  try {
    if (!channel.available()) throw new Error(NOT_DESKTOP_TEXT);
    const expected = full.expectedProfileId;
    if (typeof expected === "string" && expected !== "" && expected !== useProfileStore.getState().activeProfileId) {
      throw new Error(PROFILE_CHANGED_TEXT);
    }
    const result = (await channel.invoke(command, full)) as T;
    useMonitorStore.getState().addLog("success", command);
    return result;
  } catch (e) {
    useMonitorStore.getState().incrementFailures();
    useMonitorStore.getState().addLog("error", command, errorText(e));
    throw e;
  }
}

export type CacheKind = "objects" | "buckets";
const cacheSubscribers = new Set<(kind: CacheKind) => void>();

/** Tells every subscriber, in subscription order, that cached data of that kind is stale. */
export function invalidateCache(kind: CacheKind = "objects"): void {
  for (const callback of [...cacheSubscribers]) callback(kind);
}

export function subscribeCacheInvalidation(callback: (kind: CacheKind) => void): () => void {
  cacheSubscribers.add(callback);
  return () => cacheSubscribers.delete(callback);
}

export async function copyToClipboard(text: string): Promise<void> {
  if (typeof navigator !== "undefined" && navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  throw new Error("Clipboard API is not available");
}

const active = () => useProfileStore.getState().activeProfileId ?? undefined;
const emptyToNull = (v: string | undefined | null) => (v === undefined || v === null || v === "" ? null : v);

async function thenInvalidate<T>(kind: CacheKind, call: Promise<T>, always: boolean): Promise<T> {
  try {
    const result = await call;
    if (!always) invalidateCache(kind);
    return result;
  } finally {
    if (always) invalidateCache(kind);
  }
}

export const bucketApi = {
  createBucket: (bucketName: string, region: string, expectedProfileId?: string) =>
    thenInvalidate("buckets", invokeCommand<void>("create_bucket", { bucketName, region, expectedProfileId }), false),
  deleteBucket: (bucketName: string, bucketRegion: string, confirmation: string, expectedProfileId?: string) =>
    thenInvalidate(
      "buckets",
      invokeCommand<void>("delete_bucket", { bucketName, bucketRegion, confirmation, expectedProfileId }),
      false,
    ),
  getBucketPolicy: (bucketName: string, bucketRegion: string, expectedProfileId?: string) =>
    invokeCommand("get_bucket_policy", { bucketName, bucketRegion, expectedProfileId }),
  putBucketPolicy: (bucketName: string, bucketRegion: string, policy: unknown, expectedPolicy: unknown, expectedProfileId?: string) =>
    invokeCommand<void>("put_bucket_policy", { bucketName, bucketRegion, policy, expectedPolicy, expectedProfileId }),
  listBuckets: () => invokeCommand("list_buckets"),
  listBucketsWithRegions: <T = unknown>() => invokeCommand<T>("list_buckets_with_regions"),
  getBucketRegion: (bucketName: string) => invokeCommand<string>("get_bucket_region", { bucketName }),
  refreshS3Client: () => invokeCommand<void>("refresh_s3_client"),
};

export const profileApi = {
  listProfiles: <T = unknown>() => invokeCommand<T>("list_profiles"),
  getProfile: <T = unknown>(id: string) => invokeCommand<T>("get_profile", { id }),
  addProfile: <T = unknown>(profile: unknown) => invokeCommand<T>("add_profile", { profile }),
  updateProfile: <T = unknown>(id: string, profile: unknown) => invokeCommand<T>("update_profile", { id, profile }),
  deleteProfile: (id: string) => invokeCommand<void>("delete_profile", { id }),
  setActiveProfile: (id: string) => invokeCommand<void>("set_active_profile", { id }),
  getActiveProfile: <T = unknown>() => invokeCommand<T>("get_active_profile"),
  testConnection: <T = unknown>(profile: unknown) => invokeCommand<T>("test_connection", { profile }),
  discoverLocalProfiles: <T = unknown>() => invokeCommand<T>("discover_local_profiles"),
  loginSso: (profileName: string) => invokeCommand<string>("login_sso", { profileName }),
  checkAwsEnvironment: <T = unknown>() => invokeCommand<T>("check_aws_environment"),
  getEndpointPolicy: <T = unknown>() => invokeCommand<T>("get_endpoint_policy"),
  setUiLanguage: (language: string) => invokeCommand<void>("set_ui_language", { language }),
  getSystemLanguage: () => invokeCommand<string>("get_system_language"),
  listLockedProfiles: () => invokeCommand<string[]>("list_locked_profiles"),
};

export const transferApi = {
  setBandwidth: (bytesPerSecond: number) => invokeCommand<void>("set_transfer_bandwidth", { bytesPerSecond }),
  queueUpload: (bucketName: string, bucketRegion: string | null, key: string, localPath: string, totalBytes: number, expectedProfileId = active()) =>
    invokeCommand("queue_upload", { bucketName, bucketRegion, key, localPath, totalBytes, expectedProfileId }),
  queueDownload: (bucketName: string, bucketRegion: string | null, key: string, localPath: string, totalBytes: number, overwrite = false, expectedProfileId = active()) =>
    invokeCommand("queue_download", { bucketName, bucketRegion, key, localPath, totalBytes, overwrite, expectedProfileId }),
  queueFolderUpload: (bucketName: string, bucketRegion: string | null, prefix: string, localPath: string, expectedProfileId = active()) =>
    invokeCommand("queue_folder_upload", { bucketName, bucketRegion, prefix, localPath, expectedProfileId }),
  queueFolderDownload: (bucketName: string, bucketRegion: string | null, prefix: string, localPath: string, expectedProfileId = active()) =>
    invokeCommand("queue_folder_download", { bucketName, bucketRegion, prefix, localPath, expectedProfileId }),
  listTransfers: <T = unknown>() => invokeCommand<T>("list_transfers"),
  cancelTransfer: (jobId: string) => invokeCommand<void>("cancel_transfer", { jobId }),
  retryTransfer: (jobId: string) => invokeCommand<void>("retry_transfer", { jobId }),
  removeTransfer: (jobId: string) => invokeCommand<void>("remove_transfer", { jobId }),
  clearCompletedTransfers: () => invokeCommand<void>("clear_completed_transfers"),
  setConcurrency: (maxConcurrency: number) => invokeCommand<void>("set_transfer_concurrency", { maxConcurrency }),
  setPartConcurrency: (parts: number) => invokeCommand<void>("set_transfer_part_concurrency", { parts }),
};

export const quickUploadApi = {
  listPins: <T = unknown>() => invokeCommand<T>("list_pinned_destinations"),
  pin: (profileId: string, bucket: string, prefix: string) => invokeCommand("pin_destination", { profileId, bucket, prefix }),
  unpin: (id: string) => invokeCommand("unpin_destination", { id }),
  listRequests: () => invokeCommand("list_quick_upload_requests"),
  cancel: (requestId: string) => invokeCommand("cancel_quick_upload", { requestId }),
  submit: (requestId: string, profileId: string, bucket: string, prefix: string, pin: boolean) =>
    invokeCommand("submit_quick_upload", { requestId, profileId, bucket, prefix, pin }),
  listBuckets: (profileId: string) => invokeCommand("list_destination_buckets", { profileId }),
  listFolders: (profileId: string, bucket: string, prefix: string) =>
    invokeCommand("list_destination_folders", { profileId, bucket, prefix }),
};

export const desktopApi = {
  get: <T = unknown>() => invokeCommand<T>("get_desktop_integration"),
  set: <T = unknown>(contextMenu: boolean, startAtLogin: boolean) =>
    invokeCommand<T>("set_desktop_integration", { contextMenu, startAtLogin }),
};

export const logApi = { getLogFileInfo: <T = unknown>() => invokeCommand<T>("get_log_file_info") };

type CopyArgs = [string, string, string, string, string, string, string?];
function copyLike(command: string) {
  return async (...[sourceBucket, sourceRegion, sourceKey, destinationBucket, destinationRegion, destinationKey, expectedProfileId = active()]: CopyArgs) => {
    if (!expectedProfileId || expectedProfileId !== useProfileStore.getState().activeProfileId) {
      throw new Error(COPY_PROFILE_CHANGED_TEXT);
    }
    return thenInvalidate(
      "objects",
      invokeCommand<void>(command, { sourceBucket, sourceRegion, sourceKey, destinationBucket, destinationRegion, destinationKey, expectedProfileId }),
      true,
    );
  };
}

export const objectApi = {
  listObjects: (bucketName: string, bucketRegion: string, prefix = "", delimiter: string | undefined = "/", continuationToken?: string, bypassCache = false, sortField?: string, sortDirection?: string, expectedProfileId = active()) =>
    invokeCommand("list_objects", {
      bucketName,
      bucketRegion,
      prefix: emptyToNull(prefix),
      delimiter: delimiter === undefined ? null : delimiter,
      continuationToken: emptyToNull(continuationToken),
      bypassCache,
      sortField: emptyToNull(sortField),
      sortDirection: emptyToNull(sortDirection),
      expectedProfileId,
    }),
  searchObjects: (bucketName: string, bucketRegion: string, query: string, prefix = "") =>
    invokeCommand("search_objects", { bucketName, bucketRegion, query, prefix: emptyToNull(prefix) }),
  getPresignedUrl: (bucketName: string, bucketRegion: string, key: string, expiresIn = 3600) =>
    invokeCommand<string>("get_presigned_url", { bucketName, bucketRegion, key, expiresIn }),
  getObjectContent: (bucketName: string, bucketRegion: string, key: string, maxBytes: number) =>
    invokeCommand("get_object_content", { bucketName, bucketRegion, key, maxBytes }),
  putObjectContent: (bucketName: string, bucketRegion: string, key: string, content: string, expectedEtag: string | null, expectedProfileId?: string) =>
    thenInvalidate("objects", invokeCommand("put_object_content", { bucketName, bucketRegion, key, content, expectedEtag, expectedProfileId }), true),
  getObjectMetadata: (bucketName: string, bucketRegion: string, key: string) =>
    invokeCommand("get_object_metadata", { bucketName, bucketRegion, key }),
};

export const operationsApi = {
  getObjectMetadata: objectApi.getObjectMetadata,
  copyBetweenProfiles: async (items: unknown[], destinationBucket: string, destinationRegion: string, destinationPrefix: string, expectedProfileId: string) => {
    if (expectedProfileId !== useProfileStore.getState().activeProfileId) throw new Error(DESTINATION_CHANGED_TEXT);
    return invokeCommand("copy_between_profiles", { items, destinationBucket, destinationRegion, destinationPrefix, expectedProfileId });
  },
  putObject: (bucketName: string, bucketRegion: string, key: string, localPath: string) =>
    thenInvalidate("objects", invokeCommand<void>("put_object", { bucketName, bucketRegion, key, localPath }), false),
  getObject: (bucketName: string, bucketRegion: string, key: string, localPath: string) =>
    invokeCommand("get_object", { bucketName, bucketRegion, key, localPath }),
  deleteObject: (bucketName: string, bucketRegion: string, key: string) =>
    thenInvalidate("objects", invokeCommand<void>("delete_object", { bucketName, bucketRegion, key }), false),
  copyObject: copyLike("copy_object"),
  moveObject: copyLike("move_object"),
  deleteObjects: (bucketName: string, bucketRegion: string, keys: string[], expectedProfileId = active()) =>
    thenInvalidate("objects", invokeCommand<void>("delete_objects", { bucketName, bucketRegion, keys, expectedProfileId }), true),
  setObjectContentType: (bucketName: string, bucketRegion: string, key: string, contentType: string) =>
    thenInvalidate("objects", invokeCommand<void>("set_object_content_type", { bucketName, bucketRegion, key, contentType }), false),
  getObjectPermissions: (bucketName: string, bucketRegion: string, key: string, isFolder: boolean) =>
    invokeCommand("get_object_permissions", { bucketName, bucketRegion, key, isFolder }),
  setObjectPermissions: (bucketName: string, bucketRegion: string, key: string, isFolder: boolean, cannedAcl: string) =>
    thenInvalidate("objects", invokeCommand("set_object_permissions", { bucketName, bucketRegion, key, isFolder, cannedAcl }), false),
};

function sameProfile(expectedProfileId: string | undefined): void {
  if (expectedProfileId !== useProfileStore.getState().activeProfileId) throw new Error(HISTORY_PROFILE_CHANGED_TEXT);
}

export const urlApi = {
  publicUrls: (bucket: string, region: string | null, keys: string[], expectedProfileId: string, overrides?: unknown) =>
    invokeCommand("get_public_urls", { bucket, region, keys, overrides, expectedProfileId }),
  checkPublicUrl: (bucket: string, region: string | null, key: string, expectedProfileId: string, urlOverride?: string | null) =>
    invokeCommand("check_public_url", { bucket, region, key, expectedProfileId, urlOverride }),
  importUrls: (bucket: string, region: string | null, prefix: string, entries: unknown[], expectedProfileId: string) =>
    invokeCommand("queue_url_imports", { bucket, region, prefix, entries, expectedProfileId }),
};

export const versionsApi = {
  list: async (bucket: string, region: string | null, key: string, cursor: unknown, expectedProfileId: string) => {
    sameProfile(expectedProfileId);
    return invokeCommand("list_object_versions", { bucket, region, key, cursor, expectedProfileId });
  },
  restore: async (bucket: string, region: string | null, key: string, versionId: string, expectedCurrentVersion: string, confirmed: boolean, expectedProfileId: string) => {
    sameProfile(expectedProfileId);
    return invokeCommand("restore_object_version", { bucket, region, key, versionId, expectedCurrentVersion, confirmed, expectedProfileId });
  },
};

export const syncApi = {
  preview: (localPath: string, bucketName: string, bucketRegion: string | null, prefix: string, expectedProfileId: string, options?: unknown) =>
    invokeCommand("preview_folder_sync", { localPath, bucketName, bucketRegion, prefix, expectedProfileId, options }),
  start: (planId: string, replaceExisting: boolean, expectedProfileId: string) =>
    invokeCommand("start_folder_sync", { planId, replaceExisting, expectedProfileId }),
};

const call = (command: string, ...keys: string[]) => (...values: unknown[]) =>
  invokeCommand(command, Object.fromEntries(keys.map((k, i) => [k, values[i]])));

export const syncJobsApi = {
  engineStatus: call("sync_engine_status"),
  listJobs: call("sync_list_jobs"),
  saveJob: (id: string | null, spec: unknown, sourceSecret: string | null = null) => invokeCommand("sync_save_job", { id, spec, sourceSecret }),
  deleteJob: call("sync_delete_job", "id"),
  setEnabled: call("sync_set_job_enabled", "id", "enabled"),
  run: (id: string, targetId: string | null = null) => invokeCommand("sync_run_job", { id, targetId }),
  approveBlocked: call("sync_approve_blocked", "id", "targetId"),
  cancel: call("sync_cancel_run", "id"),
  checkDatabase: call("sync_check_database", "source", "secret", "jobId"),
  listImageMachines: call("sync_list_machines", "source", "secret", "jobId"),
  history: (jobId: string | null = null) => invokeCommand("sync_list_history", { jobId }),
  listConnections: call("sync_list_connections"),
  saveConnection: call("sync_save_connection", "input"),
  deleteConnection: call("sync_delete_connection", "id"),
  testConnection: call("sync_test_connection", "input"),
  listFolders: call("sync_list_folders", "connectionId", "path"),
  signIn: call("sync_sign_in", "provider", "readOnly"),
  cancelSignIn: call("sync_cancel_sign_in"),
  restore: call("sync_restore", "request"),
  bucketProtection: call("sync_bucket_protection", "profileId", "bucket"),
  listRepositories: call("backup_list_repositories"),
  saveKeyFile: call("backup_save_key_file", "repositoryId", "path"),
  readKeyFile: call("backup_read_key_file", "path"),
  importKeyFile: call("backup_import_key_file", "path", "place"),
  forgetRepository: call("backup_forget_repository", "id"),
  listSnapshots: call("backup_list_snapshots", "repositoryId"),
  restoreSnapshot: call("backup_restore_snapshot", "request"),
  getSettings: call("backup_get_settings"),
  saveReporting: call("backup_save_reporting", "place", "machineName"),
  publishReport: call("reports_publish_now"),
  listMachines: call("reports_list_machines"),
  saveCsv: call("docs_save_csv", "path", "text"),
};

export const collectorApi = {
  list: call("collector_list"),
  pair: call("collector_pair", "host", "port", "code"),
  install: call("collector_install", "connectionId", "port", "sudo"),
  info: call("collector_info", "id"),
  configure: call("collector_configure", "id", "config"),
  check: call("collector_check", "source"),
  forget: call("collector_forget", "id"),
  installers: call("collector_installers"),
};

// ---- Bucket page ----

/**
 * The desktop shell's file dialogs, served beside the commands as "shell.dialog.open" and
 * "shell.dialog.save". Where no window layer runs (a headless program, a plain browser) a choice
 * fails with this text; a cancelled dialog gives null.
 */
export const FILE_DIALOGS_MISSING_TEXT = "File dialogs are not available in this window.";
async function fileDialog<T>(kind: "open" | "save", options: Record<string, unknown>): Promise<T | null> {
  // The refusal is shown in the page's language, whether the page or the program gives it.
  const missing = () => new Error(t(FILE_DIALOGS_MISSING_TEXT));
  if (!shellPresent()) throw missing();
  try {
    return (await invoke<T | null>(`shell.dialog.${kind}`, options)) ?? null;
  } catch (e) {
    throw errorText(e) === FILE_DIALOGS_MISSING_TEXT ? missing() : e;
  }
}
const asList = (chosen: string | string[] | null): string[] | null => (chosen === null ? null : Array.isArray(chosen) ? chosen : [chosen]);
export const fileDialogs = {
  chooseFiles: async (title: string): Promise<string[] | null> => asList(await fileDialog<string[]>("open", { title, multiple: true })),
  chooseFolders: async (title: string, multiple: boolean): Promise<string[] | null> =>
    asList(await fileDialog<string | string[]>("open", { title, directory: true, multiple })),
  saveFile: (title: string, defaultName: string, filters?: FileFilter[]): Promise<string | null> =>
    fileDialog<string>("save", { title, defaultPath: defaultName, ...(filters ? { filters } : {}) }),
  /** One file, no folders, optionally of the given kinds. */
  chooseFile: async (title: string, filters?: FileFilter[]): Promise<string | null> => {
    const chosen = await fileDialog<string | string[]>("open", { title, multiple: false, ...(filters ? { filters } : {}) });
    return asList(chosen)?.[0] ?? null;
  },
};
/** A file kind of the file dialogs: its name and plain extensions ("csv"). */
export interface FileFilter {
  name: string;
  extensions: string[];
}

export const bucketPageApi = {
  /** An empty object whose key ends in "/" (no local file). */
  createFolder: (bucketName: string, bucketRegion: string, key: string) =>
    thenInvalidate("objects", invokeCommand<void>("put_object", { bucketName, bucketRegion, key, localPath: null }), false),
};

// ---- The bucket page's object and import dialogs ----------------------------------------------

/** Typed calls of the public-link, import and folder-sync commands the bucket page's dialogs use. */
export const dialogApi = {
  publicUrls: (bucket: string, region: string | null, keys: string[], expectedProfileId: string, overrides?: Record<string, string>) =>
    urlApi.publicUrls(bucket, region, keys, expectedProfileId, overrides) as Promise<string[]>,
  checkPublicUrl: (bucket: string, region: string | null, key: string, expectedProfileId: string, urlOverride: string | null) =>
    urlApi.checkPublicUrl(bucket, region, key, expectedProfileId, urlOverride) as Promise<string>,
  queueUrlImports: (bucket: string, region: string | null, prefix: string, entries: unknown[], expectedProfileId: string) =>
    urlApi.importUrls(bucket, region, prefix, entries, expectedProfileId) as Promise<number>,
  previewFolderSync: <T>(localPath: string, bucketName: string, bucketRegion: string | null, prefix: string, expectedProfileId: string, options: unknown) =>
    syncApi.preview(localPath, bucketName, bucketRegion, prefix, expectedProfileId, options) as Promise<T>,
  startFolderSync: (planId: string, replaceExisting: boolean, expectedProfileId: string) =>
    syncApi.start(planId, replaceExisting, expectedProfileId) as Promise<number>,
  listConnections: () => syncJobsApi.listConnections() as Promise<unknown[]>,
};
