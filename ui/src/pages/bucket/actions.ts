// The bucket page's object actions as plain functions of the view: paste, delete, uploads and
// downloads. Each reports its outcome as a toast; the page owns the dialogs around them.
import { errorText, fileDialogs, objectApi, operationsApi, transferApi } from "../../lib/api";
import { t } from "../../lib/i18n";
import { useClipboardStore, useProfileStore, toast } from "../../lib/stores";
import { useTransferStore } from "../../lib/transfers";
import type { CopyItem, FolderView } from "./dialogContracts";
import { type ObjectListing, inBatches, joinLocalPath, lastSegment, pasteDestination } from "./listing";

export const BATCH_SIZE = 5;
export const DOWNLOAD_BATCH_PAUSE_MS = 100;
export const MAX_DELETE_PAGES = 100;
export const MAX_DELETE_KEYS = 100_000;
export const FOREIGN_CLIPBOARD_TEXT = "The clipboard belongs to another profile. Copy the items again.";
export const PROFILE_CHANGED_DELETE_TEXT = "The active profile changed. Nothing was deleted.";
export const DELETE_LIMIT_TEXT = "Folder listing is incomplete or exceeds the safety limit. Select a smaller prefix.";

type Navigate = (path: string) => void;
const plural = (count: number, one: string, many: string) => (count === 1 ? t(one, { count }) : t(many, { count }));

export function clipboardItems(view: FolderView, keys: Iterable<string>): CopyItem[] {
  const profileId = useProfileStore.getState().activeProfileId ?? "";
  return [...keys].map((key) => ({ profileId, bucket: view.bucket, region: view.region, key, isFolder: key.endsWith("/") }));
}

/** What a paste does with the clipboard: nothing to paste, ask for a copy between profiles, refuse, or paste here. */
export function pastePlan(items: CopyItem[], mode: "copy" | "move", activeProfileId: string | null): "empty" | "crossProfile" | "foreign" | "paste" {
  if (items.length === 0) return "empty";
  if (activeProfileId && items.every((i) => i.profileId === activeProfileId)) return "paste";
  const owners = new Set(items.map((i) => i.profileId));
  const [owner] = owners;
  if (mode === "copy" && activeProfileId && owners.size === 1 && owner && owner !== activeProfileId) return "crossProfile";
  return "foreign";
}

/** Pastes the clipboard's items of the active profile into the view; answers the number pasted. */
export async function pasteHere(view: FolderView, items: CopyItem[], mode: "copy" | "move", onDone: () => void): Promise<void> {
  // Items cut and pasted into their own folder stay where they are, and stay on the clipboard.
  const moving = mode === "move" ? items.filter((i) => pasteDestination(i, view, mode, 0) !== null) : items;
  if (moving.length === 0) return;
  let pasted = 0;
  try {
    await inBatches(moving, BATCH_SIZE, async (item) => {
      const destination = pasteDestination(item, view, mode, Date.now());
      if (destination === null) return;
      const call = mode === "copy" ? operationsApi.copyObject : operationsApi.moveObject;
      await call(item.bucket, item.region, item.key, view.bucket, view.region, destination, item.profileId);
      pasted++;
    });
  } catch (e) {
    toast.error(t("Paste failed: {error}", { error: errorText(e) }));
    onDone();
    return;
  }
  toast.success(plural(pasted, "Pasted {count} item", "Pasted {count} items"));
  if (mode === "move") useClipboardStore.getState().clear();
  onDone();
}

/** Every key to delete: each folder listed whole (no grouping), then the folder key itself. */
export async function collectDeleteKeys(view: FolderView, keys: string[], profileId: string | null): Promise<string[]> {
  const collected: string[] = [];
  for (const key of keys.filter((k) => k.endsWith("/"))) {
    try {
      const seen = new Set<string>();
      let token: string | undefined;
      for (let pages = 0; ; ) {
        const page = (await objectApi.listObjects(view.bucket, view.region, key, "", token, true, undefined, undefined, profileId ?? undefined)) as ObjectListing;
        pages++;
        if (useProfileStore.getState().activeProfileId !== profileId) throw new Error(PROFILE_CHANGED_DELETE_TEXT);
        for (const o of page.objects) collected.push(o.key);
        if (pages > MAX_DELETE_PAGES || collected.length > MAX_DELETE_KEYS) throw new Error(DELETE_LIMIT_TEXT);
        const next = page.next_continuation_token ?? undefined;
        if (!next) {
          if (page.is_truncated) throw new Error(DELETE_LIMIT_TEXT);
          break;
        }
        if (seen.has(next)) throw new Error(DELETE_LIMIT_TEXT);
        seen.add(next);
        token = next;
      }
      collected.push(key);
    } catch (e) {
      throw new Error(t("Could not list all objects in {folder}. Nothing was deleted. {error}", { folder: key, error: errorText(e) }));
    }
  }
  for (const key of keys) if (!key.endsWith("/")) collected.push(key);
  return [...new Set(collected)];
}

/** Deletes the keys (folders whole). True when done; a failure is shown and answers false. */
export async function deleteKeys(view: FolderView, keys: string[]): Promise<boolean> {
  const profileId = useProfileStore.getState().activeProfileId;
  let all: string[];
  try {
    all = await collectDeleteKeys(view, keys, profileId);
  } catch (e) {
    toast.error(t("Bulk delete failed: {error}", { error: errorText(e) }));
    return false;
  }
  if (all.length === 0) {
    toast.info(t("No items to delete"));
    return true;
  }
  if (useProfileStore.getState().activeProfileId !== profileId) {
    toast.error(t("Bulk delete failed: {error}", { error: t(PROFILE_CHANGED_DELETE_TEXT) }));
    return false;
  }
  try {
    await operationsApi.deleteObjects(view.bucket, view.region, all, profileId ?? undefined);
  } catch (e) {
    toast.error(t("Bulk delete failed: {error}", { error: errorText(e) }));
    return false;
  }
  toast.success(plural(all.length, "Successfully deleted {count} item", "Successfully deleted {count} items"));
  return true;
}

const viewAction = (navigate: Navigate, path: string) => ({ label: t("View"), onClick: () => navigate(path) });

export async function uploadFiles(view: FolderView, navigate: Navigate): Promise<void> {
  try {
    const paths = await fileDialogs.chooseFiles(t("Select files to upload"));
    if (!paths || paths.length === 0) return;
    for (const localPath of paths) {
      const name = localPath.split(/[\\/]/).filter(Boolean).pop() || "uploaded-file";
      const key = `${view.prefix}${name}`;
      const id = (await transferApi.queueUpload(view.bucket, view.region, key, localPath, 0)) as string;
      if (!useTransferStore.getState().jobsMap.has(id)) useTransferStore.getState().upsertJob({
        id, profile_id: useProfileStore.getState().activeProfileId ?? "", transfer_type: "Upload", bucket: view.bucket,
        bucket_region: view.region, key, local_path: localPath, total_bytes: 0, processed_bytes: 0, status: "Pending",
        created_at: new Date().toISOString(),
      } as never);
    }
    toast.success(plural(paths.length, "Queued {count} file for upload", "Queued {count} files for upload"), undefined, viewAction(navigate, "/uploads"));
  } catch (e) {
    toast.error(t("Upload failed: {error}", { error: errorText(e) }));
  }
}

export async function uploadFolders(view: FolderView, navigate: Navigate): Promise<void> {
  try {
    const folders = await fileDialogs.chooseFolders(t("Select folders to upload"), true);
    if (!folders || folders.length === 0) return;
    let files = 0;
    for (const folder of folders) {
      const answer = (await transferApi.queueFolderUpload(view.bucket, view.region, view.prefix, folder)) as { file_count?: number } | number;
      files += typeof answer === "number" ? answer : (answer?.file_count ?? 0);
    }
    const key =
      folders.length === 1
        ? files === 1 ? "Queued {count} file from {folders} folder" : "Queued {count} files from {folders} folder"
        : files === 1 ? "Queued {count} file from {folders} folders" : "Queued {count} files from {folders} folders";
    toast.success(t(key, { count: files, folders: folders.length }), undefined, viewAction(navigate, "/uploads"));
  } catch (e) {
    toast.error(t("Folder upload failed: {error}", { error: errorText(e) }));
  }
}

/** Downloads the selection into one chosen folder, five at a time. */
export async function downloadSelection(view: FolderView, keys: string[], listing: ObjectListing | null, navigate: Navigate): Promise<boolean> {
  const sizes = new Map((listing?.objects ?? []).map((o) => [o.key, o.size]));
  const prefixes = new Set(listing?.common_prefixes ?? []);
  if (keys.some((k) => !(k.endsWith("/") ? prefixes.has(k) : sizes.has(k)))) {
    toast.error(t("The selection is no longer available. Select the items again."));
    return false;
  }
  try {
    const chosen = await fileDialogs.chooseFolders(t("Select Download Directory"), false);
    const folder = chosen?.[0];
    if (!folder) return false;
    await inBatches(
      keys,
      BATCH_SIZE,
      async (key) => {
        if (key.endsWith("/")) await transferApi.queueFolderDownload(view.bucket, view.region, key, joinLocalPath(folder, lastSegment(key) || "folder"));
        else await transferApi.queueDownload(view.bucket, view.region, key, joinLocalPath(folder, lastSegment(key) || "file"), sizes.get(key) ?? 0, false);
      },
      DOWNLOAD_BATCH_PAUSE_MS,
    );
    toast.success(plural(keys.length, "Queued {count} item for download.", "Queued {count} items for download."), undefined, viewAction(navigate, "/downloads"));
    return true;
  } catch (e) {
    toast.error(errorText(e));
    return false;
  }
}

export async function downloadFile(view: FolderView, key: string, size: number, navigate: Navigate): Promise<void> {
  try {
    const path = await fileDialogs.saveFile(t("Save file as"), lastSegment(key) || "download");
    if (!path) return;
    await transferApi.queueDownload(view.bucket, view.region, key, path, size || 0, true);
    toast.success(t("Download queued"), undefined, viewAction(navigate, "/downloads"));
  } catch (e) {
    toast.error(t("Download failed: {error}", { error: errorText(e) }));
  }
}

export async function downloadFolder(view: FolderView, key: string, navigate: Navigate): Promise<void> {
  try {
    const chosen = await fileDialogs.chooseFolders(t("Select folder to save files"), false);
    const folder = chosen?.[0];
    if (!folder) return;
    const answer = (await transferApi.queueFolderDownload(view.bucket, view.region, key, joinLocalPath(folder, lastSegment(key) || "folder"))) as { file_count?: number } | number;
    const count = typeof answer === "number" ? answer : (answer?.file_count ?? 0);
    toast.success(plural(count, "Queued {count} file for download", "Queued {count} files for download"), undefined, viewAction(navigate, "/downloads"));
  } catch (e) {
    toast.error(t("Failed to download folder"), errorText(e));
  }
}
