// The bucket page's dialogs of one object or of the folder, of which one is open at a time, and
// only for the view it was opened in.
import { fileDialogs } from "../../lib/api";
import { t as tNow } from "../../lib/i18n";
import type { CopyItem, FolderView } from "./dialogContracts";
import { CrossProfileCopyDialog, PermissionsDialog, PresignedUrlDialog, PropertiesDialog, PublicUrlsDialog, VersionHistoryDialog } from "./dialogs";
import { FolderSyncDialog, UrlImportDialog } from "./import";
import { PlanEditorOnBackupPage } from "../backup/prepared";

export type DialogKind = "properties" | "permissions" | "versions" | "presigned" | "publicUrls" | "crossCopy" | "urlImport" | "folderSync";
export interface OpenDialog {
  kind: DialogKind;
  viewKey: string;
  key?: string;
  isFolder?: boolean;
  keys?: string[];
  items?: CopyItem[];
}

/** The folder-sync dialog's folder, chosen in the desktop's folder dialog. */
const chooseSyncFolder = async (): Promise<string | null> => (await fileDialogs.chooseFolders(tNow("Choose a folder to sync"), false))?.[0] ?? null;

interface FolderDialogsProps {
  dialog: OpenDialog | null;
  view: FolderView;
  viewKey: string;
  profileId: string | null;
  onClose: () => void;
  onQueued: () => void;
}

export function FolderDialogs({ dialog, view, viewKey, profileId, onClose, onQueued }: FolderDialogsProps) {
  const { bucket, region, prefix } = view;
  const shown = (kind: DialogKind) => dialog !== null && dialog.kind === kind && dialog.viewKey === viewKey;
  return (
    <>
      <PropertiesDialog open={shown("properties")} onClose={onClose} bucket={bucket} region={region} objectKey={dialog?.key ?? ""} />
      <PermissionsDialog open={shown("permissions")} onClose={onClose} bucket={bucket} region={region} objectKey={dialog?.key ?? ""} isFolder={dialog?.isFolder ?? false} />
      <VersionHistoryDialog open={shown("versions")} onClose={onClose} bucket={bucket} region={region} profileId={profileId ?? ""} initialKey={dialog?.key ?? prefix} />
      <PresignedUrlDialog open={shown("presigned")} onClose={onClose} bucket={bucket} region={region} objectKey={dialog?.key ?? ""} />
      <PublicUrlsDialog open={shown("publicUrls")} onClose={onClose} bucket={bucket} region={region} keys={dialog?.keys ?? []} profileId={profileId ?? ""} />
      <CrossProfileCopyDialog open={shown("crossCopy")} onClose={onClose} items={dialog?.items ?? []} destination={view} onQueued={onQueued} />
      <UrlImportDialog open={shown("urlImport")} onClose={onClose} view={view} />
      <FolderSyncDialog open={shown("folderSync")} onClose={onClose} view={view} chooseFolder={chooseSyncFolder} planEditor={PlanEditorOnBackupPage} />
    </>
  );
}
