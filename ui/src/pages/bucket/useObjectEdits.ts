// The bucket page's changes to the folder: a new folder, a rename, and deletes after their
// confirmation, each with its busy flag (a download of the selection has one too).
import { useState } from "react";
import { bucketPageApi, errorText, operationsApi } from "../../lib/api";
import { t as tNow } from "../../lib/i18n";
import { toast } from "../../lib/stores";
import type { FolderView } from "./dialogContracts";
import { lastSegment, newFolderKey, renameTarget } from "./listing";
import * as actions from "./actions";

export interface DeleteTarget {
  keys: string[];
  name: string | null;
  warn: boolean;
}

export interface ObjectEdits {
  busy: { transfer: boolean; deleting: boolean; creating: boolean; renaming: boolean };
  setTransferBusy: (busy: boolean) => void;
  newFolderOpen: boolean;
  setNewFolderOpen: (open: boolean) => void;
  renameKey: string | null;
  setRenameKey: (key: string | null) => void;
  deleteTarget: DeleteTarget | null;
  setDeleteTarget: (target: DeleteTarget | null) => void;
  /** Asks to delete `keys`; the warning shows for folders, several keys, or keys of a selection. */
  openDelete: (keys: string[], ofSelection: boolean) => void;
  confirmDelete: () => Promise<void>;
  createFolder: (name: string) => Promise<boolean>;
  rename: (key: string, name: string) => Promise<void>;
}

/** `done` runs after each change that went through (the listing is refreshed there). */
export function useObjectEdits(view: FolderView, done: { deleted: () => void; changed: () => void }): ObjectEdits {
  const { bucket, region, prefix } = view;
  const [newFolderOpen, setNewFolderOpen] = useState(false);
  const [renameKey, setRenameKey] = useState<string | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<DeleteTarget | null>(null);
  const [busy, setBusy] = useState({ transfer: false, deleting: false, creating: false, renaming: false });

  const openDelete = (keys: string[], ofSelection: boolean) => {
    const name = keys.length === 1 ? lastSegment(keys[0]!) : null;
    setDeleteTarget({ keys, name, warn: keys.some((k) => k.endsWith("/")) || keys.length > 1 || ofSelection });
  };
  const confirmDelete = async () => {
    if (!deleteTarget) return;
    setBusy((b) => ({ ...b, deleting: true }));
    const deleted = await actions.deleteKeys(view, deleteTarget.keys);
    setBusy((b) => ({ ...b, deleting: false }));
    if (deleted) {
      setDeleteTarget(null);
      done.deleted();
    }
  };

  const createFolder = async (name: string): Promise<boolean> => {
    setBusy((b) => ({ ...b, creating: true }));
    try {
      await bucketPageApi.createFolder(bucket, region, newFolderKey(prefix, name));
      setNewFolderOpen(false);
      toast.success(tNow("Created folder {name}", { name: name.trim().replace(/^\/+|\/+$/g, "") }));
      done.changed();
      return true;
    } catch (e) {
      toast.error(tNow("Failed to create folder: {error}", { error: errorText(e) }));
      return false;
    } finally {
      setBusy((b) => ({ ...b, creating: false }));
    }
  };

  const rename = async (key: string, name: string) => {
    const target = renameTarget(key, name);
    if (target === null) return setRenameKey(null);
    setBusy((b) => ({ ...b, renaming: true }));
    try {
      await operationsApi.moveObject(bucket, region, key, bucket, region, target);
      toast.success(tNow("Renamed successfully"));
      setRenameKey(null);
      done.changed();
    } catch (e) {
      toast.error(tNow("Rename failed: {error}", { error: errorText(e) }));
    } finally {
      setBusy((b) => ({ ...b, renaming: false }));
    }
  };

  return {
    busy,
    setTransferBusy: (transfer) => setBusy((b) => ({ ...b, transfer })),
    newFolderOpen,
    setNewFolderOpen,
    renameKey,
    setRenameKey,
    deleteTarget,
    setDeleteTarget,
    openDelete,
    confirmDelete,
    createFolder,
    rename,
  };
}
