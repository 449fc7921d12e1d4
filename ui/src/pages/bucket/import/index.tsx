// The "Upload" menu's import dialogs. Placeholders until the dialogs are built.
import type { FolderSyncDialogProps, UrlImportDialogProps } from "../dialogContracts";

export function UrlImportDialog(_props: UrlImportDialogProps) {
  return null;
}
export function FolderSyncDialog(_props: FolderSyncDialogProps) {
  return null;
}
