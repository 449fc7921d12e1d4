// What the bucket page hands to the dialogs it opens. The page owns the view and the selection;
// each dialog is a client of one group of commands and keeps its own state.

/** One item of the page's clipboard, the shape of the back end's copy item. */
export interface CopyItem {
  profileId: string;
  bucket: string;
  region: string;
  key: string;
  isFolder: boolean;
}

/** Every dialog opens and closes under the page's control. */
export interface DialogControl {
  open: boolean;
  onClose: () => void;
}

/** The page's current view: bucket, its region and the folder prefix ("" at the top, else ending in "/"). */
export interface FolderView {
  bucket: string;
  region: string;
  prefix: string;
}

export interface PropertiesDialogProps extends DialogControl {
  bucket: string;
  region: string;
  objectKey: string;
}

export interface PermissionsDialogProps extends DialogControl {
  bucket: string;
  region: string;
  /** A folder's key ends in "/". */
  objectKey: string;
  isFolder: boolean;
}

export interface VersionHistoryDialogProps extends DialogControl {
  bucket: string;
  region: string;
  profileId: string;
  /** The single selected key, or the current prefix when nothing or several are selected. */
  initialKey: string;
}

export interface PresignedUrlDialogProps extends DialogControl {
  bucket: string;
  region: string;
  objectKey: string;
}

export interface PublicUrlsDialogProps extends DialogControl {
  bucket: string;
  region: string;
  /** Files only, in key order. */
  keys: string[];
  profileId: string;
}

export interface CrossProfileCopyDialogProps extends DialogControl {
  /** A copy of the clipboard's items, all of one other profile. */
  items: CopyItem[];
  destination: FolderView;
  /** Called after copies were queued (the page may refresh or clear its clipboard). */
  onQueued?: (count: number) => void;
}

export interface UrlImportDialogProps extends DialogControl {
  view: FolderView;
  /** Called after imports were queued. */
  onQueued?: (count: number) => void;
}

export interface FolderSyncDialogProps extends DialogControl {
  view: FolderView;
  onQueued?: (count: number) => void;
}
