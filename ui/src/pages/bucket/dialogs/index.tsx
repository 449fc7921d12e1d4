// The object dialogs of the bucket page, one file each.
export { PropertiesDialog } from "./PropertiesDialog";
export { PermissionsDialog } from "./PermissionsDialog";
export { VersionHistoryDialog } from "./VersionHistoryDialog";
export { PresignedUrlDialog } from "./PresignedUrlDialog";
export { PublicUrlsDialog } from "./PublicUrlsDialog";
export { CrossProfileCopyDialog } from "./CrossProfileCopyDialog";
