// The "Upload" menu's import dialogs and the URL-import rules the other pages share.
export { UrlImportDialog } from "./UrlImportDialog";
export { FolderSyncDialog } from "./FolderSyncDialog";
export { parseUrlImports, validateHttpUrl, validateImport } from "./urlImports";
