// The object dialogs of the bucket page. Placeholders until the dialogs are built: each renders
// nothing, so the page can open them already.
import type {
  CrossProfileCopyDialogProps,
  PermissionsDialogProps,
  PresignedUrlDialogProps,
  PropertiesDialogProps,
  PublicUrlsDialogProps,
  VersionHistoryDialogProps,
} from "../dialogContracts";

export function PropertiesDialog(_props: PropertiesDialogProps) {
  return null;
}
export function PermissionsDialog(_props: PermissionsDialogProps) {
  return null;
}
export function VersionHistoryDialog(_props: VersionHistoryDialogProps) {
  return null;
}
export function PresignedUrlDialog(_props: PresignedUrlDialogProps) {
  return null;
}
export function PublicUrlsDialog(_props: PublicUrlsDialogProps) {
  return null;
}
export function CrossProfileCopyDialog(_props: CrossProfileCopyDialogProps) {
  return null;
}
